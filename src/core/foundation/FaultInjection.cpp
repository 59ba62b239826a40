#include "core/foundation/FaultInjection.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kiv::FaultInjection {

void exitAt(const char *step)
{
#ifdef KIV_FAULT_INJECTION
    const char *wanted = std::getenv("KIV_TEST_EXIT_AT");
    if (wanted && std::strcmp(wanted, step) == 0) {
        ::_exit(exitStatus);
    }
#else
    (void)step;
#endif
}

} // namespace kiv::FaultInjection
