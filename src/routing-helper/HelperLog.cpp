#include "routing-helper/HelperLog.h"

#include <string>

#include <unistd.h>

namespace kiv::routing {

void logLine(std::string_view line)
{
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written <= 0) {
            return; // nowhere left to report to
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace kiv::routing
