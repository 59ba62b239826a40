// kiv-dev-origin: a signed package host for a developer build of KIV, on this machine only. It
// packs the programs installed here (Debian's service engines and PHP, Bun from the npm
// registry) as KIV packages signed with the developer's own key, serves them over HTTPS on
// loopback until it is told to stop (Ctrl+C, TERM or HUP), and writes what the app needs to
// trust them into a file handed to `KIV --package-origin-config`.
//
// The signing key is made once and kept in the origin's private folder; the certificate authority
// is made afresh each run and its private key never leaves the process.
//
// Installed with KIV's Debian package, a KIV built without release hosts starts it itself at the
// first download (see the app's LocalPackageHost), with `--cache` naming where packed engines are
// kept between runs, since there is no build tree to keep them in. Such a KIV learns the origin and
// key at its launch from `--print-identity`, which answers at once, without packing or serving.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "DevOriginState.h"
#include "OriginPackages.h"
#include "OriginReleases.h"
#include "core/foundation/ProgramExit.h"
#include "package-kit/FixturePlaces.h"
#include "package-kit/HostWords.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"

namespace {

using kiv::devorigin::DevOriginState;
using kiv::test::LoopbackPackageOrigin;

/// What the app reads: the origin, the key its catalogues are checked with, the proxy that reaches
/// it, the authority its certificate is issued by, and where the Node.js list comes from when it
/// is served too. Nothing secret.
QByteArray originSettings(const LoopbackPackageOrigin &origin, const kiv::test::TestSigningKey &key)
{
    const QNetworkProxy proxy = *origin.sessionConfiguration().proxy;
    nlohmann::json settings{
        {"origin", origin.origin().toString().toStdString()},
        {"publicKey", key.publicKey().toBase64().toStdString()},
        {"proxy", (proxy.hostName() + u':' + QString::number(proxy.port())).toStdString()},
        {"certificateAuthority", origin.authority().certificate().toPem().toStdString()},
    };
    if (QFileInfo::exists(origin.folder() + QStringLiteral("/dist/index.json"))) {
        // The Node.js release list and its schedule (none here: an unlabelled list) come from here too.
        settings["nodeDistribution"] = settings["origin"];
        settings["nodeSchedule"] = settings["origin"];
    }
    return QByteArray::fromStdString(settings.dump(2)) + '\n';
}

/// Replaces `path` whole (0600): a reader sees the old file or the new one, never a part.
void writeSettings(const QString &path, const QByteArray &content)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".new";
    ::unlink(temporary.constData());
    const int descriptor =
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written =
        descriptor >= 0 &&
        ::write(descriptor, content.constData(), static_cast<size_t>(content.size())) == content.size() &&
        ::fsync(descriptor) == 0;
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    if (!written || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        throw std::runtime_error(QStringLiteral("Cannot write %1.").arg(path).toStdString());
    }
}

/// The signals that end the origin, blocked on every thread so that only the waiting main
/// thread takes them.
sigset_t endingSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

/// The packages and releases the origin can serve, as they are named on the command line.
QStringList knownNames()
{
    return kiv::devorigin::OriginPackages::names() + kiv::devorigin::OriginReleases::names();
}

/// The origin and the public key the packages will be signed with (the key made when there is
/// none yet), for an app that trusts this host before it runs.
int printIdentity(const DevOriginState &state)
{
    const nlohmann::json identity{
        {"origin", QStringLiteral("https://%1/").arg(LoopbackPackageOrigin::primaryHost).toStdString()},
        {"publicKey", state.signingKey().publicKey().toBase64().toStdString()},
    };
    std::printf("%s\n", identity.dump(2).c_str());
    return 0;
}

int serve(const QCommandLineParser &parser, const QCommandLineOption &folderOption,
          const QCommandLineOption &settingsOption)
{
    const DevOriginState state(parser.isSet(folderOption)
                                   ? QFileInfo(parser.value(folderOption)).absoluteFilePath()
                                   : DevOriginState::defaultFolder());
    const QString settingsPath =
        QFileInfo(parser.isSet(settingsOption) ? parser.value(settingsOption)
                                               : state.folder() + QStringLiteral("/origin.json"))
            .absoluteFilePath();
    QFile::remove(settingsPath);
    const kiv::test::TestSigningKey key = state.signingKey();
    // The creators' release hosts answer here too, under their own names, through the same proxy.
    LoopbackPackageOrigin origin(state.freshServedFolder(), QStringList{LoopbackPackageOrigin::primaryHost} +
                                                                kiv::devorigin::OriginReleases::hostNames());
    // Packing takes a while the first time: until the settings exist, a signal simply ends the
    // program (the served folder is emptied on the next start).
    const sigset_t signals = endingSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    const int published = kiv::devorigin::OriginPackages::publish(origin, key, parser.positionalArguments()) +
                          kiv::devorigin::OriginReleases::publish(origin, parser.positionalArguments());
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (published == 0) {
        std::fprintf(stderr, "kiv-dev-origin: %s\n",
                     kiv::test::HostWords::audience() == kiv::test::HostWords::Audience::sourceTree
                         ? "Nothing could be packed. Run scripts/install-deps.sh first."
                         : "Nothing could be packed: none of the programs it packs is installed (for PHP, "
                           "sudo apt install php8.2-cli php8.2-fpm).");
        return 1;
    }
    writeSettings(settingsPath, originSettings(origin, key));
    const QNetworkProxy proxy = *origin.sessionConfiguration().proxy;
    std::printf("Serving %s through the proxy 127.0.0.1:%u. Origin settings: %s\n",
                origin.origin().toString().toUtf8().constData(), unsigned{proxy.port()},
                QFile::encodeName(settingsPath).constData());
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    QFile::remove(settingsPath);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    kiv::ProgramExit::prepare();
    // Before any thread starts, so that every thread inherits the mask.
    const sigset_t signals = endingSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kiv-dev-origin"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves this machine's programs as signed KIV packages on loopback, for a KIV built without "
        "release hosts (a developer build, or KIV's Debian package, which starts it itself)."));
    parser.addHelpOption();
    const QCommandLineOption folderOption(
        QStringLiteral("folder"),
        QStringLiteral("The private folder of the key and packages (default: %1).")
            .arg(DevOriginState::defaultFolder()),
        QStringLiteral("folder"));
    const QCommandLineOption settingsOption(
        QStringLiteral("settings"),
        QStringLiteral("Where to write the origin settings for KIV --package-origin-config (default: "
                       "origin.json in the folder)."),
        QStringLiteral("file"));
    const QCommandLineOption cacheOption(
        QStringLiteral("cache"),
        QStringLiteral(
            "Where packed service engines are kept between runs (default: the build tree's fixture "
            "folder). Given one, the host runs as KIV's Debian package installs it: its sentences "
            "name the Debian packages to install."),
        QStringLiteral("folder"));
    const QCommandLineOption identityOption(
        QStringLiteral("print-identity"),
        QStringLiteral("Print the origin and the public signing key as JSON (making the key when there is "
                       "none yet) and end, without packing or serving."));
    parser.addOption(folderOption);
    parser.addOption(settingsOption);
    parser.addOption(cacheOption);
    parser.addOption(identityOption);
    parser.addPositionalArgument(QStringLiteral("package"),
                                 QStringLiteral("Only these packages: %1 (default: all).")
                                     .arg(knownNames().join(QStringLiteral(", "))),
                                 QStringLiteral("[package...]"));
    parser.process(application);
    for (const QString &name : parser.positionalArguments()) {
        if (!knownNames().contains(name)) {
            std::fprintf(stderr, "kiv-dev-origin: Unknown package %s.\n", name.toUtf8().constData());
            return 2;
        }
    }
    if (parser.isSet(cacheOption)) {
        // The package kit keeps what it builds below its build root.
        qputenv(kiv::test::FixturePlaces::buildRootVariable,
                QFile::encodeName(QFileInfo(parser.value(cacheOption)).absoluteFilePath()));
        // A host with no build tree to keep its packages in is the one installed with KIV's
        // package: its users have no source tree and install Debian's packages with apt.
        kiv::test::HostWords::setAudience(kiv::test::HostWords::Audience::packageUsers);
    }
    const int status = [&] {
        try {
            if (parser.isSet(identityOption)) {
                return printIdentity(DevOriginState(
                    parser.isSet(folderOption) ? QFileInfo(parser.value(folderOption)).absoluteFilePath()
                                               : DevOriginState::defaultFolder()));
            }
            return serve(parser, folderOption, settingsOption);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "kiv-dev-origin: %s\n", error.what());
            return 1;
        }
    }();
    // What the host handed to deleteLater goes, and the threads of the pools end, while the
    // application object still exists.
    kiv::ProgramExit::settle();
    return status;
}
