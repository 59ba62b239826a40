#include "core/profiling/InspectorXdebug.h"

#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/profiling/InspectorExtensionFiles.h"
#include "core/profiling/InspectorRuntimeKey.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

namespace {

constexpr std::int64_t largestReleaseAnswer = 128;

} // namespace

InspectorXdebug::InspectorXdebug(DataRoot root, InspectorXdebugSources sources, QObject *parent)
    : QObject(parent)
    , m_root(std::move(root))
    , m_sources(std::move(sources))
    , m_install([this] { Q_EMIT changed(); })
{}

QString InspectorXdebug::extensionURL(const RuntimeInstallation &runtime) const
{
    return m_root.file(QStringLiteral("debug/extensions/") + inspectorRuntimeKey(runtime) +
                       QStringLiteral("/xdebug.so"));
}

std::optional<QString> InspectorXdebug::installedExtension(const RuntimeInstallation &runtime) const
{
    const QString path = extensionURL(runtime);
    if (!QFileInfo::exists(path)) {
        return std::nullopt;
    }
    return path;
}

std::optional<QString> InspectorXdebug::installedVersion(const RuntimeInstallation &runtime) const
{
    return InspectorExtensionFiles::readVersion(QFileInfo(extensionURL(runtime)).path() +
                                                QStringLiteral("/version.txt"));
}

bool InspectorXdebug::supports(const RuntimeInstallation &runtime)
{
    if (runtime.family != RuntimeFamily::php) {
        return false;
    }
    const std::optional<PHPRuntimeVersion> version = PHPRuntimeVersion::parse(runtime.version);
    return version && version->major == 8 && version->minor >= 1 && version->minor <= 6;
}

QCoro::Task<QString> InspectorXdebug::install(RuntimeInstallation runtime, CancellationToken cancel)
{
    cancel.throwIfCancelled();
    if (m_install.isInstalling()) {
        throw KIVError(QStringLiteral("An Xdebug installation is already running."));
    }
    if (!supports(runtime)) {
        throw KIVError(
            QStringLiteral("No compatible bundled Xdebug release is available for this PHP version."));
    }
    std::function<QCoro::Task<QString>()> steps = [this, runtime, cancel] {
        return installSteps(runtime, cancel);
    };
    QCoro::Task<QString> installing =
        m_install.run(this, std::move(steps),
                      QStringLiteral("Xdebug is ready for PHP ") + runtime.version + u'.', QString(), cancel);
    co_return co_await std::move(installing);
}

QCoro::Task<QString> InspectorXdebug::installSteps(RuntimeInstallation runtime, CancellationToken cancel)
{
    if (!runtime.isManaged()) {
        throw KIVError(
            QStringLiteral("Choose a KIV PHP download to install Xdebug in one click, or import an "
                           "extension for this external runtime."));
    }
    if (!m_sources.prepareKit) {
        throw KIVError(QStringLiteral("The PHP download is missing Xdebug."));
    }
    QPointer<InspectorXdebug> self(this);
    std::function<void(const QString &)> progress = [self](const QString &text) {
        if (self) {
            self->m_install.setProgress(text);
        }
    };
    // The kit preparation finds the owned folder and holds the runtime's preparation gate for
    // exactly as long as it runs, whatever its outcome.
    QCoro::Task<InspectorExtensionKit> preparing = m_sources.prepareKit(runtime, std::move(progress), cancel);
    const InspectorExtensionKit prepared = co_await std::move(preparing);
    if (!self) {
        throw CancellationError();
    }
    const auto module = prepared.modules.find(QStringLiteral("xdebug"));
    if (module == prepared.modules.end()) {
        throw KIVError(QStringLiteral("The PHP download is missing Xdebug."));
    }
    const QString path = module->second;
    QCoro::Task<QString> importing = importExtension(path, runtime, cancel);
    co_return co_await std::move(importing);
}

QCoro::Task<QString> InspectorXdebug::importExtension(QString module, RuntimeInstallation runtime,
                                                      CancellationToken cancel)
{
    cancel.throwIfCancelled();
    if (!InspectorExtensionFiles::isAcceptableModule(module)) {
        throw KIVError(QStringLiteral("Choose a PHP extension file smaller than 64 MB."));
    }
    // "-n" keeps every php.ini away from the test, so only the chosen file is loaded.
    const QStringList arguments{QStringLiteral("-n"), QStringLiteral("-d"),
                                QStringLiteral("zend_extension=") + module, QStringLiteral("-r"),
                                QStringLiteral("echo phpversion('xdebug') ?: '';")};
    const EnvironmentMap environment{{QStringLiteral("XDEBUG_MODE"), QStringLiteral("off")}};
    QPointer<InspectorXdebug> self(this);
    QCoro::Task<QString> probing =
        InspectorExtensionFiles::reportedVersion(runtime.executablePath, arguments, environment, cancel);
    const QString reported = co_await std::move(probing);
    if (!reported.startsWith(QLatin1String("3."))) {
        throw KIVError(
            QStringLiteral("This Xdebug extension could not load in the selected PHP runtime. Check its "
                           "PHP version and processor architecture."));
    }
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    const QString destination = extensionURL(runtime);
    const QString folder = QFileInfo(destination).path();
    KIVPaths::ensureDirectory(folder);
    InspectorExtensionFiles::placeModule(module, destination);
    InspectorExtensionFiles::writeVersion(folder + QStringLiteral("/version.txt"), reported);
    m_install.recordInstallationChange();
    co_return destination;
}

void InspectorXdebug::remove(const RuntimeInstallation &runtime)
{
    if (m_install.isInstalling()) {
        throw KIVError(QStringLiteral("Wait for the Xdebug installation to finish."));
    }
    InspectorExtensionFiles::removeFolder(QFileInfo(extensionURL(runtime)).path());
    m_install.recordInstallationChange();
}

std::optional<QString> InspectorXdebug::stableRelease(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("\\A3\\.\\d+\\.\\d+\\z"));
    const QString trimmed = text.trimmed();
    if (!pattern.match(trimmed).hasMatch()) {
        return std::nullopt;
    }
    return trimmed;
}

QCoro::Task<> InspectorXdebug::checkForUpdates(CancellationToken cancel)
{
    const QString host = m_sources.peclHost;
    RuntimeHTTPDownload::Request request;
    request.url = QUrl(QStringLiteral("https://") + host + QStringLiteral("/rest/r/xdebug/stable.txt"));
    request.limit = largestReleaseAnswer;
    request.productName = QStringLiteral("PHP");
    request.configuration = m_sources.session;
    request.acceptsURL = [host](const QUrl &url) {
        return !host.isEmpty() && url.scheme() == QLatin1String("https") && url.host() == host &&
               url.userName().isEmpty() && url.password().isEmpty();
    };
    cancel.throwIfCancelled();
    QPointer<InspectorXdebug> self(this);
    QCoro::Task<QByteArray> fetching = RuntimeHTTPDownload::singleAttempt(std::move(request), cancel);
    const QByteArray body = co_await std::move(fetching);
    cancel.throwIfCancelled();
    if (!self) {
        co_return;
    }
    const std::optional<QString> release = stableRelease(QString::fromUtf8(body));
    if (!release) {
        throw KIVError(QStringLiteral("Xdebug's stable release information could not be read."));
    }
    if (m_latestRelease != release) {
        m_latestRelease = release;
        Q_EMIT changed();
    }
}

} // namespace kiv
