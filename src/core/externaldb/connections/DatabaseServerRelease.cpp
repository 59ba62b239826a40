#include "core/externaldb/connections/DatabaseServerRelease.h"

#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"

namespace kiv {

using namespace Qt::StringLiterals;

QString DatabaseServerRelease::in(const QString &output)
{
    static const QRegularExpression pattern(
        uR"((?:PostgreSQL\)?\s+|(?:Ver|Distrib)\s+)([0-9]+\.[0-9]+(?:\.[0-9]+)?))"_s,
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(output).captured(1);
}

QCoro::Task<QString> DatabaseServerRelease::of(QString program, CancellationToken cancel)
{
    ProcessRunner::Request probe{
        .executable = program, .arguments = {u"--version"_s}, .timeout = 10, .outputLimit = 2'000'000};
    const ProcessResult result = co_await ProcessRunner::run(std::move(probe), cancel);
    result.requireSuccess();
    const QString found = in(result.stdout + result.stderr);
    if (found.isEmpty()) {
        throw KIVError(u"The database binary did not report a recognizable version."_s);
    }
    co_return found;
}

} // namespace kiv
