// Each PHP runtime's SPX: installed from the runtime's kit or imported with its web interface,
// removed, and the upstream release check.
#include "core/profiling/InspectorSPX.h"

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/packages/transfer/TrustedHTTPTransfer.h"
#include "core/runtimes/PHPInstalledProfile.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

namespace {

constexpr qint64 largestReleaseDescription = 1'048'575;
constexpr std::chrono::seconds releaseTimeout{20};

const QString unreadableRelease =
    QStringLiteral("SPX\u2019s upstream release information could not be read.");

PHPExtensionInstaller::Configuration spxInstallerConfiguration()
{
    PHPExtensionInstaller::Configuration configuration;
    configuration.folder = QStringLiteral("profiling/spx/extensions");
    configuration.module = QStringLiteral("spx");
    configuration.loadDirective = QStringLiteral("extension");
    configuration.versionScript = QStringLiteral("echo phpversion('SPX') ?: '';");
    configuration.isLoadedVersion = [](const QString &reported) {
        static const QRegularExpression versionPattern(QStringLiteral("\\A\\d+\\.\\d+\\.\\d+\\z"));
        return versionPattern.match(reported).hasMatch();
    };
    configuration.supports = &InspectorSPX::supports;
    configuration.assets =
        PHPExtensionInstaller::Assets{QStringLiteral("web-ui"), QStringLiteral("index.html"), 31'999'999,
                                      QStringLiteral("SPX UI assets must not contain symbolic links."),
                                      QStringLiteral("SPX UI assets exceed the size limit.")};
    configuration.busy = QStringLiteral("SPX is already being installed.");
    configuration.unsupported =
        QStringLiteral("No compatible bundled SPX release is available for this PHP version.");
    configuration.unmanaged =
        QStringLiteral("Choose a KIV PHP download to install SPX in one click, or import an "
                       "extension for this external runtime.");
    configuration.missingFromKit = QStringLiteral("The PHP download is missing SPX.");
    configuration.refusedFiles =
        QStringLiteral("Choose an SPX .so extension and its matching web-ui asset folder.");
    configuration.unloadable =
        QStringLiteral("The SPX extension cannot load in the selected PHP runtime. Check "
                       "its architecture and PHP version.");
    configuration.removeWhileBusy = QStringLiteral("Wait for the SPX installation to finish.");
    configuration.ready = QStringLiteral("SPX is ready for PHP %1");
    configuration.failed = QStringLiteral("Installation failed");
    return configuration;
}

} // namespace

InspectorSPX::InspectorSPX(DataRoot root, InspectorSPXSources sources, QObject *parent)
    : QObject(parent)
    , m_root(root)
    , m_sources(std::move(sources))
    , m_installer(this, std::move(root), m_sources.prepareKit, spxInstallerConfiguration(),
                  [this] { Q_EMIT changed(); })
{}

InspectorSPX::~InspectorSPX() = default;

QString InspectorSPX::extensionURL(const RuntimeInstallation &runtime) const
{
    return m_installer.extensionURL(runtime);
}

std::optional<QString> InspectorSPX::installedExtension(const RuntimeInstallation &runtime) const
{
    return m_installer.installedExtension(runtime);
}

std::optional<QString> InspectorSPX::installedVersion(const RuntimeInstallation &runtime) const
{
    return m_installer.installedVersion(runtime);
}

std::optional<QString> InspectorSPX::unavailableReason(const RuntimeInstallation &runtime)
{
    const std::optional<PHPRuntimeVersion> version =
        runtime.family == RuntimeFamily::php ? PHPRuntimeVersion::parse(runtime.version) : std::nullopt;
    if (!version || version->major != 8 || version->minor < 2 || version->minor > 5) {
        return QStringLiteral("SPX does not yet support PHP ") + runtime.version +
               QStringLiteral(
                   ". Choose PHP 8.2–8.5 to use the SPX profiler. Xdebug profiling remains available "
                   "for PHP 8.6.");
    }
    if (PHPInstalledProfile::lacksSharedModule(runtime, QStringLiteral("spx"))) {
        return QStringLiteral("This PHP ") + runtime.version +
               QStringLiteral(" is built from Debian's packages, which have no SPX. Xdebug profiling remains "
                              "available for it.");
    }
    return std::nullopt;
}

QCoro::Task<QString> InspectorSPX::install(RuntimeInstallation runtime, CancellationToken cancel)
{
    return m_installer.install(std::move(runtime), std::move(cancel));
}

QCoro::Task<QString> InspectorSPX::importExtension(QString module, QString assets,
                                                   RuntimeInstallation runtime, CancellationToken cancel)
{
    return m_installer.importWatched(std::move(module), std::move(assets), std::move(runtime),
                                     std::move(cancel));
}

void InspectorSPX::remove(const RuntimeInstallation &runtime)
{
    m_installer.remove(runtime, [this] { stopDashboard(); });
}

std::optional<QString> InspectorSPX::releaseOf(const QByteArray &description)
{
    // Without exceptions: a malformed answer is no release, which the caller reports.
    const nlohmann::json json = nlohmann::json::parse(description.begin(), description.end(), nullptr, false);
    if (!json.is_object() || !json.contains("tag_name") || !json.at("tag_name").is_string()) {
        return std::nullopt;
    }
    const QString tag = QString::fromStdString(json.at("tag_name").get<std::string>());
    static const QRegularExpression pattern(QStringLiteral("\\Av\\d+\\.\\d+\\.\\d+\\z"));
    if (!pattern.match(tag).hasMatch()) {
        return std::nullopt;
    }
    return tag.mid(1);
}

QCoro::Task<> InspectorSPX::checkForUpdates(CancellationToken cancel)
{
    const QUrl url = m_sources.releaseURL;
    // Only the configured host over https is asked, also after a redirect.
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        throw KIVError(unreadableRelease);
    }
    const QString host = url.host();
    TrustedHTTPTransfer::Settings settings;
    settings.acceptsURL = [host](const QUrl &target) {
        return target.scheme() == QLatin1String("https") && target.host() == host;
    };
    settings.session = m_sources.session;
    settings.requestTimeout = releaseTimeout;
    settings.resourceTimeout = releaseTimeout;
    settings.headers.emplace_back("User-Agent", "KIV");
    struct Answer
    {
        int status = 0;
        bool tooLarge = false;
        QByteArray body;
    };
    auto answer = std::make_shared<Answer>();
    TrustedHTTPTransfer::Hooks hooks;
    hooks.redirectRefused = [](const QUrl &, const TrustedHTTPTransfer::ResponseHead &) {
        throw KIVError(unreadableRelease);
    };
    hooks.responseArrived = [answer](const TrustedHTTPTransfer::ResponseHead &head) {
        answer->status = head.isHTTP ? head.statusCode : 0;
        if (head.announcedLength > largestReleaseDescription) {
            throw KIVError(unreadableRelease);
        }
    };
    hooks.bodyArrived = [answer](QByteArrayView chunk) {
        if (answer->body.size() + chunk.size() > largestReleaseDescription) {
            throw KIVError(unreadableRelease);
        }
        answer->body.append(chunk);
    };
    QPointer<InspectorSPX> self(this);
    QCoro::Task<> fetching = TrustedHTTPTransfer::run(url, std::move(settings), std::move(hooks), cancel);
    co_await std::move(fetching);
    if (!self) {
        co_return;
    }
    if (answer->status != 200) {
        throw KIVError(unreadableRelease);
    }
    const std::optional<QString> release = releaseOf(answer->body);
    if (!release) {
        throw KIVError(unreadableRelease);
    }
    if (m_latestRelease != release) {
        m_latestRelease = release;
        Q_EMIT changed();
    }
}

void InspectorSPX::setDashboard(const std::optional<QUrl> &url, const std::optional<QUuid> &site)
{
    if (m_dashboardURL != url || m_dashboardSiteID != site) {
        m_dashboardURL = url;
        m_dashboardSiteID = site;
        Q_EMIT changed();
    }
}

} // namespace kiv
