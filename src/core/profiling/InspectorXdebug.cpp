#include "core/profiling/InspectorXdebug.h"

#include <QPointer>
#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

namespace {

constexpr std::int64_t largestReleaseAnswer = 128;

PHPExtensionInstaller::Configuration xdebugInstallerConfiguration()
{
    PHPExtensionInstaller::Configuration configuration;
    configuration.folder = QStringLiteral("debug/extensions");
    configuration.module = QStringLiteral("xdebug");
    configuration.loadDirective = QStringLiteral("zend_extension");
    configuration.versionScript = QStringLiteral("echo phpversion('xdebug') ?: '';");
    configuration.probeEnvironment = {{QStringLiteral("XDEBUG_MODE"), QStringLiteral("off")}};
    configuration.isLoadedVersion = [](const QString &reported) {
        return reported.startsWith(QLatin1String("3."));
    };
    configuration.supports = &InspectorXdebug::supports;
    configuration.refusesCancelledStart = true;
    configuration.busy = QStringLiteral("An Xdebug installation is already running.");
    configuration.unsupported =
        QStringLiteral("No compatible bundled Xdebug release is available for this PHP version.");
    configuration.unmanaged =
        QStringLiteral("Choose a KIV PHP download to install Xdebug in one click, or import "
                       "an extension for this external runtime.");
    configuration.missingFromKit = QStringLiteral("The PHP download is missing Xdebug.");
    configuration.refusedFiles = QStringLiteral("Choose a PHP extension file smaller than 64 MB.");
    configuration.unloadable =
        QStringLiteral("This Xdebug extension could not load in the selected PHP runtime. "
                       "Check its PHP version and processor architecture.");
    configuration.removeWhileBusy = QStringLiteral("Wait for the Xdebug installation to finish.");
    configuration.ready = QStringLiteral("Xdebug is ready for PHP %1.");
    return configuration;
}

} // namespace

InspectorXdebug::InspectorXdebug(DataRoot root, InspectorXdebugSources sources, QObject *parent)
    : QObject(parent)
    , m_sources(std::move(sources))
    , m_installer(this, std::move(root), m_sources.prepareKit, xdebugInstallerConfiguration(),
                  [this] { Q_EMIT changed(); })
{}

QString InspectorXdebug::extensionURL(const RuntimeInstallation &runtime) const
{
    return m_installer.extensionURL(runtime);
}

std::optional<QString> InspectorXdebug::installedExtension(const RuntimeInstallation &runtime) const
{
    return m_installer.installedExtension(runtime);
}

std::optional<QString> InspectorXdebug::installedVersion(const RuntimeInstallation &runtime) const
{
    return m_installer.installedVersion(runtime);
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
    return m_installer.install(std::move(runtime), std::move(cancel));
}

QCoro::Task<QString> InspectorXdebug::importExtension(QString module, RuntimeInstallation runtime,
                                                      CancellationToken cancel)
{
    return m_installer.import(std::move(module), QString(), std::move(runtime), std::move(cancel));
}

void InspectorXdebug::remove(const RuntimeInstallation &runtime)
{
    m_installer.remove(runtime);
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
