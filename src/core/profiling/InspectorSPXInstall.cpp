// Each PHP runtime's SPX: installed from the runtime's kit or imported with its web interface,
// removed, and the upstream release check.
#include "core/profiling/InspectorSPX.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/packages/transfer/TrustedHTTPTransfer.h"
#include "core/profiling/InspectorExtensionFiles.h"
#include "core/profiling/InspectorRuntimeKey.h"
#include "core/runtimes/PHPInstalledProfile.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

namespace {

constexpr std::uintmax_t largestAssets = 31'999'999;
constexpr qint64 largestReleaseDescription = 1'048'575;
constexpr std::chrono::seconds releaseTimeout{20};

const QString unreadableRelease =
    QStringLiteral("SPX\u2019s upstream release information could not be read.");

std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

struct stat statusOf(const QString &path, bool followLinks)
{
    struct stat status = {};
    const QByteArray native = QFile::encodeName(path);
    if ((followLinks ? ::stat(native.constData(), &status) : ::lstat(native.constData(), &status)) != 0) {
        throw std::system_error(errno, std::generic_category(), path.toStdString());
    }
    return status;
}

/// An extension file and its asset folder the user may pick: a regular "*.so" of the size a
/// module may have, and a real folder (not a link) with the dashboard's index page.
bool isAcceptablePair(const QString &module, const QString &assets)
{
    const struct stat assetStatus = statusOf(assets, false);
    return InspectorExtensionFiles::isAcceptableModule(module) && S_ISDIR(assetStatus.st_mode) &&
           QFileInfo(assets + QStringLiteral("/index.html")).isFile();
}

/// Refuses a staged asset copy with a link anywhere in it or more bytes than the limit.
void validateAssets(const QString &folder)
{
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(fsPath(folder), error);
    if (error) {
        return; // nothing to walk: the copy holds nothing that could be refused
    }
    std::uintmax_t total = 0;
    for (const std::filesystem::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) {
            throw std::system_error(error, folder.toStdString());
        }
        const std::filesystem::directory_entry &entry = *walk;
        if (entry.is_symlink()) {
            throw KIVError(QStringLiteral("SPX UI assets must not contain symbolic links."));
        }
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
        if (total > largestAssets) {
            throw KIVError(QStringLiteral("SPX UI assets exceed the size limit."));
        }
    }
    if (error) {
        throw std::system_error(error, folder.toStdString());
    }
}

/// Copies the assets into the staging folder, validates the copy and makes it `web-ui`; the
/// staging folder is gone afterwards whatever happened.
void placeAssets(const QString &assets, const QString &folder)
{
    const QString staging =
        folder + QStringLiteral("/.assets-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    try {
        // Links are copied as links, so that the check below sees them instead of their targets.
        std::filesystem::copy(fsPath(assets), fsPath(staging),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
        validateAssets(staging);
        const QString webUI = folder + QStringLiteral("/web-ui");
        InspectorExtensionFiles::removeFolder(webUI);
        std::filesystem::rename(fsPath(staging), fsPath(webUI));
    } catch (...) {
        try {
            InspectorExtensionFiles::removeFolder(staging);
        } catch (...) {
            // The staging folder's name is unique; a leftover harms nothing.
        }
        throw;
    }
}

} // namespace

InspectorSPX::InspectorSPX(DataRoot root, InspectorSPXSources sources, QObject *parent)
    : QObject(parent)
    , m_root(std::move(root))
    , m_sources(std::move(sources))
    , m_install([this] { Q_EMIT changed(); })
{}

InspectorSPX::~InspectorSPX() = default;

QString InspectorSPX::extensionURL(const RuntimeInstallation &runtime) const
{
    return m_root.file(QStringLiteral("profiling/spx/extensions/") + inspectorRuntimeKey(runtime) +
                       QStringLiteral("/spx.so"));
}

std::optional<QString> InspectorSPX::installedExtension(const RuntimeInstallation &runtime) const
{
    const QString path = extensionURL(runtime);
    if (!QFileInfo::exists(path) ||
        !QFileInfo::exists(QFileInfo(path).path() + QStringLiteral("/web-ui/index.html"))) {
        return std::nullopt;
    }
    return path;
}

std::optional<QString> InspectorSPX::installedVersion(const RuntimeInstallation &runtime) const
{
    return InspectorExtensionFiles::readVersion(QFileInfo(extensionURL(runtime)).path() +
                                                QStringLiteral("/version.txt"));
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
    if (m_install.isInstalling()) {
        throw KIVError(QStringLiteral("SPX is already being installed."));
    }
    if (!supports(runtime)) {
        throw KIVError(
            QStringLiteral("No compatible bundled SPX release is available for this PHP version."));
    }
    std::function<QCoro::Task<QString>()> steps = [this, runtime, cancel] {
        return installSteps(runtime, cancel);
    };
    QCoro::Task<QString> installing = runInstallSteps(std::move(steps), runtime.version, cancel);
    co_return co_await std::move(installing);
}

QCoro::Task<QString> InspectorSPX::importExtension(QString module, QString assets,
                                                   RuntimeInstallation runtime, CancellationToken cancel)
{
    if (m_install.isInstalling()) {
        throw KIVError(QStringLiteral("SPX is already being installed."));
    }
    if (!isAcceptablePair(module, assets)) {
        throw KIVError(QStringLiteral("Choose an SPX .so extension and its matching web-ui asset folder."));
    }
    // An import is watched and cancelled like an install: the pages show one progress for both.
    std::function<QCoro::Task<QString>()> steps = [this, module, assets, runtime, cancel] {
        return importSteps(module, assets, runtime, cancel);
    };
    QCoro::Task<QString> importing = runInstallSteps(std::move(steps), runtime.version, cancel);
    co_return co_await std::move(importing);
}

QCoro::Task<QString> InspectorSPX::runInstallSteps(std::function<QCoro::Task<QString>()> steps,
                                                   QString version, CancellationToken cancel)
{
    QCoro::Task<QString> running =
        m_install.run(this, std::move(steps), QStringLiteral("SPX is ready for PHP ") + version,
                      QStringLiteral("Installation failed"), cancel);
    co_return co_await std::move(running);
}

QCoro::Task<QString> InspectorSPX::installSteps(RuntimeInstallation runtime, CancellationToken cancel)
{
    if (!runtime.isManaged()) {
        throw KIVError(QStringLiteral("Choose a KIV PHP download to install SPX in one click, or import an "
                                      "extension for this external runtime."));
    }
    if (!m_sources.prepareKit) {
        throw KIVError(QStringLiteral("The PHP download is missing SPX."));
    }
    QPointer<InspectorSPX> self(this);
    std::function<void(const QString &)> progress = [self](const QString &text) {
        if (self) {
            self->m_install.setProgress(text);
        }
    };
    QCoro::Task<InspectorExtensionKit> preparing = m_sources.prepareKit(runtime, std::move(progress), cancel);
    const InspectorExtensionKit prepared = co_await std::move(preparing);
    if (!self) {
        throw CancellationError();
    }
    const auto module = prepared.modules.find(QStringLiteral("spx"));
    if (module == prepared.modules.end()) {
        throw KIVError(QStringLiteral("The PHP download is missing SPX."));
    }
    QCoro::Task<QString> importing = importSteps(module->second, prepared.spxAssets, runtime, cancel);
    co_return co_await std::move(importing);
}

QCoro::Task<QString> InspectorSPX::importSteps(QString module, QString assets, RuntimeInstallation runtime,
                                               CancellationToken cancel)
{
    if (!isAcceptablePair(module, assets)) {
        throw KIVError(QStringLiteral("Choose an SPX .so extension and its matching web-ui asset folder."));
    }
    const QStringList arguments{QStringLiteral("-n"), QStringLiteral("-d"),
                                QStringLiteral("extension=") + module, QStringLiteral("-r"),
                                QStringLiteral("echo phpversion('SPX') ?: '';")};
    QPointer<InspectorSPX> self(this);
    QCoro::Task<QString> probing =
        InspectorExtensionFiles::reportedVersion(runtime.executablePath, arguments, {}, cancel);
    const QString reported = co_await std::move(probing);
    static const QRegularExpression versionPattern(QStringLiteral("\\A\\d+\\.\\d+\\.\\d+\\z"));
    if (!versionPattern.match(reported).hasMatch()) {
        throw KIVError(QStringLiteral("The SPX extension cannot load in the selected PHP runtime. Check its "
                                      "architecture and PHP version."));
    }
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    const QString destination = extensionURL(runtime);
    const QString folder = QFileInfo(destination).path();
    KIVPaths::ensureDirectory(folder);
    placeAssets(assets, folder);
    InspectorExtensionFiles::placeModule(module, destination);
    InspectorExtensionFiles::writeVersion(folder + QStringLiteral("/version.txt"), reported);
    m_install.recordInstallationChange();
    co_return destination;
}

void InspectorSPX::remove(const RuntimeInstallation &runtime)
{
    if (m_install.isInstalling()) {
        throw KIVError(QStringLiteral("Wait for the SPX installation to finish."));
    }
    stopDashboard();
    InspectorExtensionFiles::removeFolder(QFileInfo(extensionURL(runtime)).path());
    m_install.recordInstallationChange();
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
