#include "core/foundation/ProcessResult.h"

#include <QTextBoundaryFinder>

#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

constexpr int errorTailCharacters = 6'000;

/// The last `count` user-perceived characters, so a cut never splits an accented letter or an
/// emoji in two.
QString lastCharacters(const QString &text, int count)
{
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    boundaries.toEnd();
    for (int taken = 0; taken < count; ++taken) {
        if (boundaries.toPreviousBoundary() <= 0) {
            return text;
        }
    }
    return text.mid(boundaries.position());
}

} // namespace

const ProcessResult &ProcessResult::requireSuccess() const
{
    if (exitCode == 0) {
        return *this;
    }
    const QString trimmed = stderr.trimmed();
    if (trimmed.isEmpty()) {
        throw KIVError(QStringLiteral("The command exited with status %1.").arg(exitCode));
    }
    throw KIVError(lastCharacters(trimmed, errorTailCharacters));
}

} // namespace kiv
