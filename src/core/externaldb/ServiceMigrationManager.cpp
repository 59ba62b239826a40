#include "core/externaldb/ServiceMigrationManager.h"

#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/foundation/ProcessRunner.h"

namespace kiv {

using namespace Qt::StringLiterals;

bool ServiceMigrationManager::supports(ServiceKind kind)
{
    return kind == ServiceKind::postgresql || kind == ServiceKind::mysql || kind == ServiceKind::mariaDB;
}

QString ServiceMigrationManager::releaseIn(const QString &output)
{
    static const QRegularExpression pattern(
        uR"((?:PostgreSQL\)?\s+|(?:Ver|Distrib)\s+)([0-9]+\.[0-9]+(?:\.[0-9]+)?))"_s,
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(output).captured(1);
}

QCoro::Task<QString> ServiceMigrationManager::release(QString program, CancellationToken cancel)
{
    ProcessRunner::Request probe{
        .executable = program, .arguments = {u"--version"_s}, .timeout = 10, .outputLimit = 2'000'000};
    const ProcessResult result = co_await ProcessRunner::run(std::move(probe), cancel);
    result.requireSuccess();
    const QString found = releaseIn(result.stdout + result.stderr);
    if (found.isEmpty()) {
        throw KIVError(u"The database binary did not report a recognizable version."_s);
    }
    co_return found;
}

} // namespace kiv
