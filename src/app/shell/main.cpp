// The app KIV: owns every manager, hosts the control socket the command line talks to, and
// shows its window where a display exists (headless, on Qt's offscreen platform, where none does).
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include "BuildSettings.h"
#include "app/model/AppModel.h"
#include "app/model/ManagerWiring.h"
#include "app/shell/Appearance.h"
#include "app/shell/LocalPackageHost.h"
#include "app/shell/MainWindow.h"
#include "app/shell/PackageOriginSettings.h"
#include "app/shell/TrayIcon.h"
#include "app/shell/WindowRaiseChannel.h"
#include "app/support/BrandImage.h"
#include "app/support/Symbols.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/DataRootLock.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProgramExit.h"
#include "core/foundation/ProgramReplacement.h"
#include "core/packages/trust/TrustedPackageOrigin.h"
#include "platform/modules/CompanionProgram.h"

namespace {

int signalPipe[2] = {-1, -1};

void forwardSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

/// TERM, INT and HUP (the terminal or session it ran in went away) end the app the orderly way,
/// on the main thread.
void watchTerminationSignals(const std::function<void()> &quit)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        return;
    }
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [quit] {
        char byte = 0;
        [[maybe_unused]] const ssize_t count = ::read(signalPipe[0], &byte, 1);
        quit();
    });
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
}

/// The command-line tool installed beside the app, or the one of the same build tree.
QString commandLineTool()
{
    const QString folder = QCoreApplication::applicationDirPath();
    for (const QString &candidate :
         {folder + QStringLiteral("/kiv-cli"), folder + QStringLiteral("/../cli/kiv-cli")}) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable()) {
            return info.canonicalFilePath();
        }
    }
    return {};
}

/// The routing helper installed with the app, or the one of the same build tree.
QString routingHelper()
{
    if (const QString installed = kiv::CompanionProgram::find(QStringLiteral("kiv-routing-helper"));
        !installed.isEmpty()) {
        return QFileInfo(installed).canonicalFilePath();
    }
    const QFileInfo built(QCoreApplication::applicationDirPath() +
                          QStringLiteral("/../routing-helper/kiv-routing-helper"));
    if (built.isFile() && built.isExecutable()) {
        return built.canonicalFilePath();
    }
    return kiv::CompanionProgram::internalFolder() + QStringLiteral("/kiv-routing-helper");
}

struct PackageHosts
{
    kiv::PackageSources sources;
    std::optional<kiv::NetworkSessionConfiguration> session;
    bool isBuildOrigin = true; ///< false when `--package-origin-config` named another host
};

const QCommandLineOption &originOption()
{
    static const QCommandLineOption option(
        QStringLiteral("package-origin-config"),
        QStringLiteral("Install PHP, Bun and service engines from the package host described in <file> "
                       "(written by kiv-dev-origin) instead of this build's."),
        QStringLiteral("file"));
    return option;
}

void describeOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral("KIV, the local web-development environment."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(originOption());
}

/// Whether the command line asks for --help or --version, which are answered before the GUI
/// application exists.
bool asksForInformation(int argc, char **argv)
{
    for (int index = 1; index < argc; ++index) {
        for (const char *word : {"-h", "-?", "--help", "--help-all", "-v", "--version"}) {
            if (qstrcmp(argv[index], word) == 0) {
                return true;
            }
        }
    }
    return false;
}

/// Answers --help and --version before any window object exists, so that they work without a
/// display; both end the program. Any other reading is left to the full one after the GUI
/// application has taken its own options (-platform and the like) out.
void answerInformationOptions(int argc, char **argv)
{
    if (!asksForInformation(argc, argv)) {
        return;
    }
    const QCoreApplication probe(argc, argv);
    QCommandLineParser parser;
    describeOptions(parser);
    if (!parser.parse(QCoreApplication::arguments())) {
        return;
    }
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        parser.showHelp(0);
    }
    if (parser.isSet(QStringLiteral("version"))) {
        parser.showVersion();
    }
}

/// The Qt platform of an app without a window.
constexpr char headlessPlatform[] = "offscreen";

/// Without a display (a server, an SSH login, a container) the app runs without a window, on
/// Qt's offscreen platform, instead of aborting in Qt's platform set-up.
void runHeadlessWithoutDisplay(int argc, char **argv)
{
    for (int index = 1; index < argc; ++index) {
        if (qstrcmp(argv[index], "-platform") == 0) {
            return;
        }
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", headlessPlatform);
        std::fprintf(stderr, "KIV: No display found, so KIV runs without a window.\n");
    }
}

/// Installs from the host the origin settings file `path` describes instead of the build's.
void useOrigin(PackageHosts &hosts, const QString &path)
{
    const kiv::PackageOriginSettings origin = kiv::PackageOriginSettings::read(path);
    hosts.sources.signedPackages = origin.signedPackages;
    if (!origin.nodeDistribution.isEmpty()) {
        hosts.sources.nodeDistribution = origin.nodeDistribution;
    }
    if (!origin.nodeSchedule.isEmpty()) {
        hosts.sources.nodeSchedule = origin.nodeSchedule;
    }
    hosts.session = origin.session();
    hosts.isBuildOrigin = false;
}

/// The build's package hosts, or with `--package-origin-config` the signed packages of that file's
/// host and the session that reaches it. Throws KIVError when the file cannot be used.
PackageHosts packageHosts(const QApplication &application)
{
    QCommandLineParser parser;
    describeOptions(parser);
    parser.process(application);

    PackageHosts hosts{.sources = kiv::PackageSources::fromBuildSettings(), .session = std::nullopt};
    if (parser.isSet(originOption())) {
        useOrigin(hosts, parser.value(originOption()));
    }
    return hosts;
}

/// A build without release hosts installed from its Debian package installs from the package host
/// installed with it, which the first download starts (the launch never waits for it); where its
/// key cannot be had the app runs on, refusing downloads as such a build does.
std::unique_ptr<kiv::LocalPackageHost> localPackageHost(PackageHosts &hosts, const QString &root)
{
    if (!hosts.isBuildOrigin || hosts.sources.signedPackages.publicKey.size() == 32) {
        return nullptr;
    }
    const QString program = kiv::LocalPackageHost::installedProgram();
    if (program.isEmpty()) {
        return nullptr;
    }
    try {
        auto host = std::make_unique<kiv::LocalPackageHost>(program, kiv::DataRoot(root));
        hosts.sources.signedPackages = host->signedPackages();
        // It serves this machine's Node.js too, where one is installed.
        hosts.sources.nodeDistribution = host->signedPackages().origin;
        hosts.sources.nodeSchedule = host->signedPackages().origin;
        hosts.session = host->session();
        hosts.isBuildOrigin = false;
        return host;
    } catch (...) {
        std::fprintf(stderr, "KIV: failed: %s\n",
                     kiv::errorReply(std::current_exception()).sentence.toUtf8().constData());
        return nullptr;
    }
}

/// Says once, in the log and in the window, that the app's program file was replaced, after asking
/// the program now installed for its build: an upgrade is said as one only when it is newer.
void sayReplacement(QWidget *window)
{
    auto *ask = new QProcess(window);
    const auto say = [ask, window] {
        const QString installed = QString::fromUtf8(ask->readAllStandardOutput());
        ask->deleteLater();
        const char *sentence = kiv::ProgramReplacement::sentenceFor(
            kiv::ProgramReplacement::buildIn(QString::fromLatin1(kiv::BuildSettings::packageVersion)),
            kiv::ProgramReplacement::buildIn(installed));
        std::fprintf(stderr, "KIV: %s\n", sentence);
        if (QGuiApplication::platformName() == QLatin1StringView(headlessPlatform)) {
            return;
        }
        const QString title = sentence == kiv::ProgramReplacement::sentence
                                  ? QStringLiteral("KIV Was Updated")
                              : sentence == kiv::ProgramReplacement::olderSentence
                                  ? QStringLiteral("An Older KIV Was Installed")
                                  : QStringLiteral("KIV Was Replaced");
        auto *box = new QMessageBox(QMessageBox::Information, title, QString::fromUtf8(sentence),
                                    QMessageBox::Ok, window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };
    QObject::connect(ask, &QProcess::finished, window, say);
    QObject::connect(ask, &QProcess::errorOccurred, window, [say](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            say();
        }
    });
    // A program that does not answer is killed, which ends the question as unanswered.
    QTimer::singleShot(10'000, ask, [ask] { ask->kill(); });
    ask->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--version")});
}

} // namespace

int main(int argc, char **argv)
{
    // One allocator arena for every thread, said before the first thread starts. With an arena
    // per worker thread, the blocks a scan or a decode on the pool keeps stay spread among the
    // freed ones of its work, and that arena's pages stay resident for good (about 0.3-0.4 MB at
    // 1,000 sites); in one arena the next allocations of any thread fill those gaps. The threads
    // that allocate under load (the static server's, the DNS server's) were measured at the same
    // rate either way: most of their blocks come from each thread's own cache.
    ::mallopt(M_ARENA_MAX, 1);
    kiv::ProgramExit::prepare();
    QCoreApplication::setApplicationName(QStringLiteral("KIV"));
    QCoreApplication::setOrganizationName(QStringLiteral("KIV"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kiv::BuildSettings::packageVersion));
    // The web views draw through Qt Quick's OpenGL back end, which must be said before the
    // application exists. Their shared GL context is made only when the first is shown
    // (`WebViews`): made here, it would map the GL driver into every app, preview or not.
    // Chromium's sandbox refuses to run as root; the web views only ever load local addresses or
    // a message.
    if (qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND")) {
        qputenv("QSG_RHI_BACKEND", "opengl");
    }
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    answerInformationOptions(argc, argv);
    runHeadlessWithoutDisplay(argc, argv);
    QApplication application(argc, argv);
    // The window's app ID on Wayland and its class on X name the installed desktop entry, so the
    // desktop shows the entry's icon and name for the window and can pin it.
    QGuiApplication::setDesktopFileName(kiv::KIVIdentity::bundleID);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(kiv::BrandImage::icon());
    kiv::Symbols::installFallbackTheme(QApplication::palette());

    std::optional<PackageHosts> hosts;
    const QString root = kiv::KIVPaths::root();
    // Held for the life of the process: one app per data root.
    std::optional<kiv::DataRootLock> lock;
    try {
        hosts = packageHosts(application);
        kiv::KIVPaths::ensureDirectory(root);
    } catch (...) {
        std::fprintf(stderr, "KIV: %s\n",
                     kiv::errorReply(std::current_exception()).sentence.toUtf8().constData());
        return 1;
    }
    try {
        lock.emplace(root);
    } catch (...) {
        // A second launch, from a menu or a launcher, brings the running window forward; the
        // refusal is only for an app that cannot be reached.
        if (kiv::WindowRaiseChannel::askRunningApp(root)) {
            return 0;
        }
        std::fprintf(stderr, "KIV: %s\n",
                     kiv::errorReply(std::current_exception()).sentence.toUtf8().constData());
        return 1;
    }
    // Ends with the app, after everything that installs from it.
    const std::unique_ptr<kiv::LocalPackageHost> localHost = localPackageHost(*hosts, root);
    try {
        // The command line checks installed packages without the app: it must trust the same host.
        if (hosts->isBuildOrigin) {
            kiv::TrustedPackageOrigin::forget(kiv::DataRoot(root));
        } else {
            kiv::TrustedPackageOrigin::record(kiv::DataRoot(root), hosts->sources.signedPackages);
        }
    } catch (...) {
        std::fprintf(stderr, "KIV: %s\n",
                     kiv::errorReply(std::current_exception()).sentence.toUtf8().constData());
        return 1;
    }

    int result = 0;
    {
        const kiv::EnvironmentMap environment = kiv::currentEnvironment();
        const bool customHome = kiv::KIVIdentity::hasCustomHome(environment);
        kiv::AppModel model(kiv::AppModel::Settings{
            .root = kiv::DataRoot(root),
            .sources = std::move(hosts->sources),
            .downloadSession = std::move(hosts->session),
            .commandLineTool = commandLineTool(),
            .isDefaultRoot = !customHome,
            .hasCustomHome = customHome,
            .routing = kiv::ManagerWiring::routing(kiv::DataRoot(root), routingHelper()),
            // A data root moved by KIV_HOME or MARLO_HOME is a test or development set-up: like local
            // routing, scheduled update checks stay off there, so no catalogue is fetched behind its back.
            // The package host of this machine's programs serves what apt installed and updates:
            // a scheduled look-up would only start it, and pack everything, at every launch.
            .checksForUpdates = !customHome && !localHost,
            .spxReleaseFeed = QUrl(QString::fromLatin1(kiv::BuildSettings::spxReleaseFeed)),
            // PHP's extension library, where Redis's sources come from, also names Xdebug's releases.
            .peclHost = QString::fromLatin1(kiv::BuildSettings::redisSourceHost),
        });
        // The activity log also goes to the app's standard error, its log on Linux.
        QObject::connect(&model, &kiv::AppModel::recorded, &model, [](const QString &text, bool failed) {
            std::fprintf(stderr, "KIV: %s%s\n", failed ? "failed: " : "", text.toUtf8().constData());
        });

        bool quitting = false;
        const auto quit = [&model, &quitting] {
            if (quitting) {
                return;
            }
            quitting = true;
            [](kiv::AppModel *model) -> QCoro::Task<> {
                co_await model->shutDown();
                QCoreApplication::exit(0);
            }(&model);
        };
        watchTerminationSignals(quit);
        // Uninstall has stopped everything and moved the app away: only quitting is left.
        QObject::connect(&model, &kiv::AppModel::terminationRequested, &application, quit);

        // Taken before any choice is applied: "System" goes back to it.
        const kiv::Appearance appearance(&model.viewState(), QApplication::palette());
        kiv::MainWindow window(&model);
        QObject::connect(&window, &kiv::MainWindow::quitRequested, &application, quit);
        kiv::TrayIcon tray(&model.viewState(), &window,
                           [] { return QSystemTrayIcon::isSystemTrayAvailable(); });
        QObject::connect(&tray, &kiv::TrayIcon::quitRequested, &application, quit);
        kiv::WindowRaiseChannel raiseChannel(root);
        QObject::connect(&raiseChannel, &kiv::WindowRaiseChannel::raiseRequested, &window,
                         &kiv::MainWindow::bringForward);
        // An upgrade of KIV's package installs a new program under the running app, which goes on
        // as the old one until it is opened again: said once, in the log and in the window.
        const kiv::ProgramReplacement::Watch replacement(QCoreApplication::applicationFilePath(),
                                                         [&window] { sayReplacement(&window); });
        window.show();
        QTimer::singleShot(0, &model, [&model] { model.requestStartWorkspace(); });
        result = application.exec();
    }
    // The managers are gone; what they handed to deleteLater on the way (a download session's
    // connections) goes as well while the application still exists, and its thread ends before
    // the exit handlers run.
    kiv::ProgramExit::settle();
    return result;
}
