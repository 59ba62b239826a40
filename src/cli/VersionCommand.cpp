#include "cli/VersionCommand.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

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

namespace {

/// The build `program --version` says it is; none when it says none in time.
std::optional<qint64> buildOf(const QString &program)
{
    QProcess ask;
    ask.start(program, {QStringLiteral("--version")});
    if (!ask.waitForFinished(10'000)) {
        ask.kill();
        ask.waitForFinished(1'000);
        return std::nullopt;
    }
    return ProgramReplacement::buildIn(QString::fromUtf8(ask.readAllStandardOutput()));
}

} // namespace

std::optional<std::string> runningAppReplacement(const std::string &root)
{
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return std::nullopt;
    }
    std::optional<pid_t> replaced;
    try {
        const sockaddr_un address = front::ControlSocket::address(root + "/control.sock");
        // The app that listens there, if it is this user's.
        if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            const std::optional<front::ControlSocket::Peer> app = front::ControlSocket::peer(socket);
            if (app && app->userId == static_cast<long>(::getuid()) &&
                ProgramReplacement::isReplaced(static_cast<pid_t>(app->processId))) {
                replaced = static_cast<pid_t>(app->processId);
            }
        }
    } catch (const std::exception &) {
        // A data root whose socket path is too long has no app to ask.
    }
    ::close(socket);
    if (!replaced) {
        return std::nullopt;
    }
    // The running program is still reachable through the process, after its file is gone.
    const QString running = QStringLiteral("/proc/%1/exe").arg(*replaced);
    const QString installed = ProgramReplacement::originalPath(QFile::symLinkTarget(running));
    return ProgramReplacement::sentenceFor(buildOf(running), buildOf(installed));
}

} // namespace kiv
