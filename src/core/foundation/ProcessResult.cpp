#include "core/foundation/ProcessResult.h"

#include "core/foundation/KIVError.h"
#include "core/foundation/LastCharacters.h"

namespace kiv {

namespace {

constexpr int errorTailCharacters = 6'000;

} // namespace

const ProcessResult &ProcessResult::requireSuccess() const
{
    if (exitCode == 0 && signal == 0) {
        return *this;
    }
    const QString trimmed = stderr.trimmed();
    if (trimmed.isEmpty() && signal != 0) {
        throw KIVError(QStringLiteral("The command was ended by signal %1.").arg(signal));
    }
    if (trimmed.isEmpty()) {
        throw KIVError(QStringLiteral("The command exited with status %1.").arg(exitCode));
    }
    throw KIVError(lastCharacters(trimmed, errorTailCharacters));
}

} // namespace kiv
