#include "core/services/processes/ServiceOwnProcesses.h"

#include <unistd.h>

#include <exception>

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

ProcessExamination::Expected server(ServiceKind kind, QStringList folders)
{
    QStringList programs{executableName(kind)};
    if (kind == ServiceKind::mariaDB) {
        programs << u"mysqld"_s; // the name of the server of older releases
    }
    return {.programs = programs, .users = users(kind), .folders = std::move(folders)};
}

ProcessExamination::Expected initialiser(ServiceKind kind)
{
    ProcessExamination::Expected expected = server(kind, {});
    if (kind == ServiceKind::postgresql) {
        expected.programs << u"initdb"_s;
    }
    return expected;
}

} // namespace kiv::ServiceOwnProcesses
