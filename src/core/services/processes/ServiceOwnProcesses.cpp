#include "core/services/processes/ServiceOwnProcesses.h"

#include <unistd.h>

#include <exception>

#include <QFileInfo>

#include "core/services/processes/ServiceAccount.h"

namespace kiv::ServiceOwnProcesses {

using namespace Qt::StringLiterals;

std::vector<uid_t> users(ServiceKind kind)
{
    std::vector<uid_t> ids{::geteuid()};
    try {
        if (const std::optional<ServiceAccount::Identity> account = ServiceAccount::required(kind)) {
            ids.push_back(account->uid);
        }
    } catch (const std::exception &) {
        // No account: nothing can run as it.
    }
    return ids;
}

ProcessExamination::Expected server(ServiceKind kind, QStringList programs, QStringList folders)
{
    return {.programs = std::move(programs), .users = users(kind), .folders = std::move(folders)};
}

ProcessExamination::Expected initialiser(ServiceKind kind, const QString &server)
{
    QStringList programs{server};
    if (kind == ServiceKind::postgresql) {
        programs << QFileInfo(server).absolutePath() + u"/initdb"_s;
    }
    return ServiceOwnProcesses::server(kind, programs, {});
}

} // namespace kiv::ServiceOwnProcesses
