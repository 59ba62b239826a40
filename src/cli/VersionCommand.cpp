#include "cli/VersionCommand.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>

#include "controlwire/ControlSocket.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/ProgramReplacement.h"
#include "core/packages/trust/TrustedPackageOrigin.h"
#include "core/versionreport/KIVVersionReport.h"

namespace kiv {

void runVersionCommand(const QStringList &arguments, const PackageSource &build)
{
    const bool json = KIVVersionReport::jsonRequested(arguments);
    const DataRoot root = DataRoot::current();
    const PackageSource source = TrustedPackageOrigin::trusted(root, build);
    const KIVVersionReport::Application application =
        KIVVersionReport::application(QCoreApplication::applicationFilePath());
    const KIVVersionReport report = KIVVersionReport::load(
        root, application, KIVVersionReport::Sources::from(source, HostPlatform::current()));
    const QByteArray output = json ? report.json() : report.text().toUtf8() + '\n';
    std::fwrite(output.constData(), 1, static_cast<std::size_t>(output.size()), stdout);
}

bool runningAppWasReplaced(const std::string &root)
{
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return false;
    }
    bool replaced = false;
    try {
        const sockaddr_un address = front::ControlSocket::address(root + "/control.sock");
        // The app that listens there, if it is this user's.
        if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            const std::optional<front::ControlSocket::Peer> app = front::ControlSocket::peer(socket);
            replaced = app && app->userId == static_cast<long>(::getuid()) &&
                       ProgramReplacement::isReplaced(static_cast<pid_t>(app->processId));
        }
    } catch (const std::exception &) {
        // A data root whose socket path is too long has no app to ask.
    }
    ::close(socket);
    return replaced;
}

} // namespace kiv
