#include "core/creators/PHPDeveloperTools.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

#include "core/creators/ComposerNetwork.h"
#include "core/creators/CreatorProgram.h"
#include "core/creators/PackageMetadata.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/StoredJsonWriter.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/software/RuntimeFamily.h"
#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeProject.h"

namespace kiv {

namespace {

constexpr std::int64_t largestToolCatalog = 4'194'304;
constexpr std::int64_t toolOutputLimit = 2'000'000;

QString releaseInformationMissing(PHPDeveloperTool tool)
{
    return QStringLiteral("Packagist could not provide ") + PHPDeveloperToolCatalog::title(tool) +
           QStringLiteral("'s release information.");
}

QString missingRelease()
{
    return QStringLiteral("The tool download did not contain the requested release.");
}

QByteArray projectFile(PHPDeveloperTool tool, const QString &version)
{
    return StoredJsonWriter::text(
        StoredJsonWriter::Layout::stored, [tool, &version](StoredJsonWriter &writer) {
            writer.beginObject();
            writer.key("config");
            writer.beginObject();
            writer.key("allow-plugins");
            writer.boolean(false);
            writer.endObject();
            writer.key("name");
            writer.string(QStringLiteral("kiv/") + PHPDeveloperToolCatalog::identifier(tool));
            writer.key("require");
            writer.beginObject();
            writer.key(PHPDeveloperToolCatalog::packageName(tool).toStdString());
            writer.string(version);
            writer.endObject();
            writer.endObject();
        });
}

QCoro::Task<> runToolStep(QString php, QStringList arguments, QString directory, EnvironmentMap environment,
                          double timeout, CancellationToken cancel)
{
    QCoro::Task<ProcessResult> running =
        runRequiredProgram(std::move(php), std::move(arguments), std::move(directory), std::move(environment),
                           timeout, toolOutputLimit, std::move(cancel));
    co_await std::move(running);
}

bool entryExists(const QString &path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

} // namespace

PHPDeveloperTools::PHPDeveloperTools(Context context, QObject *parent)
    : QObject(parent)
    , m_context(std::move(context))
{
    refresh();
}

PHPDeveloperTools::~PHPDeveloperTools() = default;

void PHPDeveloperTools::refresh()
{
    for (const PHPDeveloperTool tool : PHPDeveloperToolCatalog::allCases) {
        std::optional<QString> version;
        try {
            version = PHPDeveloperToolCatalog::installedVersion(tool, m_context.root);
        } catch (const std::exception &) {
            version.reset(); // an unreadable tool is simply not installed
        }
        const auto current = m_installed.find(tool);
        const std::optional<QString> before =
            current == m_installed.end() ? std::nullopt : std::optional<QString>(current->second);
        if (before == version) {
            continue;
        }
        if (version) {
            m_installed[tool] = *version;
        } else {
            m_installed.erase(tool);
        }
        Q_EMIT changed();
    }
}

bool PHPDeveloperTools::hasUpdate(PHPDeveloperTool tool) const
{
    const auto installed = m_installed.find(tool);
    const auto latest = m_latest.find(tool);
    return installed != m_installed.end() && latest != m_latest.end() &&
           compareNumericText(latest->second, installed->second) > 0;
}

QString PHPDeveloperTools::releaseVersion(const QByteArray &catalog, const QString &package)
{
    static const QRegularExpression stable(QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+\\z"));
    const nlohmann::json document = nlohmann::json::parse(catalog.begin(), catalog.end());
    const nlohmann::json &packages = document.at("packages");
    std::optional<QString> newest;
    for (const auto &[name, releases] : packages.items()) {
        for (const nlohmann::json &release : releases.get_ref<const nlohmann::json::array_t &>()) {
            QString version = release.at("version").get<QString>();
            if (QString::fromStdString(name) != package) {
                continue;
            }
            if (version.startsWith(u'v')) {
                version.remove(0, 1);
            }
            if (stable.match(version).hasMatch() && (!newest || compareNumericText(version, *newest) > 0)) {
                newest = version;
            }
        }
    }
    if (!newest) {
        throw KIVError(QStringLiteral("No stable release is available for ") + package + u'.');
    }
    return *newest;
}

QCoro::Task<QString> PHPDeveloperTools::fetchVersion(PHPDeveloperTool tool, CancellationToken cancel)
{
    const QString package = PHPDeveloperToolCatalog::packageName(tool);
    const QString refused = releaseInformationMissing(tool);
    PackageMetadataRequest request{
        .service = m_context.packagist,
        .package = package,
        .limit = largestToolCatalog,
        .productName = PHPDeveloperToolCatalog::title(tool),
        .sentences =
            {
                .refusedOrigin = refused,
                .invalidLimit = refused,
                .tooLarge = QStringLiteral("The package catalog is too large."),
                .unexpectedResponse = refused,
            },
        .session = m_context.session,
    };
    QCoro::Task<QByteArray> fetching = fetchPackageMetadata(std::move(request), std::move(cancel));
    const QByteArray body = co_await std::move(fetching);
    co_return releaseVersion(body, package);
}

QCoro::Task<> PHPDeveloperTools::check(PHPDeveloperTool tool)
{
    if (m_busy) {
        co_return;
    }
    setBusy(tool, QStringLiteral("Checking ") + PHPDeveloperToolCatalog::title(tool) + QStringLiteral("…"));
    setError(std::nullopt);
    QPointer<PHPDeveloperTools> self(this);
    std::optional<QString> failure;
    try {
        const QString version = co_await fetchVersion(tool, CancellationToken());
        if (self) {
            setLatest(tool, version);
        }
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        setError(failure);
    }
    setBusy(std::nullopt, QString());
}

QCoro::Task<> PHPDeveloperTools::install(PHPDeveloperTool tool, RuntimeInstallation php, QString composer)
{
    try {
        WorkspaceCoexistence::require(m_context.root.path());
    } catch (const KIVError &refusal) {
        setError(refusal.message());
        co_return;
    }
    if (m_busy) {
        co_return;
    }
    setBusy(tool, QString());
    setError(std::nullopt);
    const CancellationToken cancel;
    m_installation = cancel;
    QPointer<PHPDeveloperTools> self(this);
    std::optional<QString> failure;
    try {
        QString version;
        const auto known = m_latest.find(tool);
        if (known != m_latest.end()) {
            version = known->second;
        } else {
            version = co_await fetchVersion(tool, cancel);
            if (self) {
                setLatest(tool, version);
            }
        }
        if (self) {
            setBusy(tool, QStringLiteral("Installing ") + PHPDeveloperToolCatalog::title(tool) + u' ' +
                              version + QStringLiteral("…"));
            co_await installRelease(tool, version, php, composer, cancel);
        }
    } catch (const CancellationError &) {
        // The user's own choice: no message.
    } catch (const std::exception &error) {
        failure = cancel.isCancelled() ? std::nullopt : std::optional<QString>(describeError(error));
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        setError(failure);
    } else if (!cancel.isCancelled()) {
        refresh();
    }
    m_installation.reset();
    setBusy(std::nullopt, QString());
    Q_EMIT installationEnded();
}

QCoro::Task<> PHPDeveloperTools::installRelease(PHPDeveloperTool tool, QString version,
                                                RuntimeInstallation php, QString composer,
                                                CancellationToken cancel)
{
    const DataRoot &root = m_context.root;
    WorkspaceCoexistence::require(root.path());
    if (php.family != RuntimeFamily::php || !KIVPaths::isIndependentExecutable(php.executablePath) ||
        !entryExists(composer)) {
        throw KIVError(QStringLiteral("Install PHP and Composer before installing developer tools."));
    }
    const QString identifier = PHPDeveloperToolCatalog::identifier(tool);
    const QString developer = KIVPaths::ensureDirectory(root.tools() + QStringLiteral("/developer"));
    StagingFolder work(developer, u'.' + identifier + u'-');
    FileCommit::writeAtomically(work.filePath(QStringLiteral("composer.json")), projectFile(tool, version),
                                0644);

    QCoro::Task<PHPConfigurationProfile> preparing =
        m_context.prepareConfiguration(php.executablePath, cancel);
    const PHPConfigurationProfile profile = co_await std::move(preparing);
    EnvironmentMap environment = profile.environment();
    environment[QStringLiteral("COMPOSER_HOME")] =
        KIVPaths::ensureDirectory(root.tools() + QStringLiteral("/composer-home"));
    environment[QStringLiteral("COMPOSER_NO_INTERACTION")] = QStringLiteral("1");
    for (const auto &[name, value] : ComposerNetwork::environment(m_context.session, root)) {
        environment[name] = value;
    }
    environment[QStringLiteral("PATH")] =
        QStringList{QFileInfo(php.executablePath).path(), QFileInfo(composer).path(),
                    QStringLiteral("/usr/bin"),           QStringLiteral("/bin"),
                    QStringLiteral("/usr/sbin"),          QStringLiteral("/sbin")}
            .join(u':');

    QStringList installArguments{composer,
                                 QStringLiteral("install"),
                                 QStringLiteral("--no-dev"),
                                 QStringLiteral("--no-scripts"),
                                 QStringLiteral("--no-plugins"),
                                 QStringLiteral("--prefer-dist"),
                                 QStringLiteral("--no-interaction"),
                                 QStringLiteral("--no-ansi")};
    co_await runToolStep(php.executablePath, std::move(installArguments), work.path(), environment, 600,
                         cancel);

    const QString program = work.filePath(QStringLiteral("vendor/bin/") + identifier);
    if (!entryExists(program)) {
        throw KIVError(missingRelease());
    }
    const std::optional<QString> locked =
        PHPDeveloperToolCatalog::version(RuntimeProject::read(work.filePath(QStringLiteral("composer.lock")),
                                                              PHPDeveloperToolCatalog::largestLockFile),
                                         PHPDeveloperToolCatalog::packageName(tool));
    if (locked != version) {
        throw KIVError(missingRelease());
    }
    QStringList versionArguments{program, QStringLiteral("--version")};
    co_await runToolStep(php.executablePath, std::move(versionArguments), work.path(), environment, 30,
                         cancel);
    cancel.throwIfCancelled();

    const QString target = PHPDeveloperToolCatalog::directory(tool, root);
    const QString backup = developer + QStringLiteral("/.previous-") + identifier + u'-' +
                           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const bool hadPrevious = entryExists(target);
    if (hadPrevious) {
        FileCommit::renameNoReplace(target, backup);
    }
    try {
        FileCommit::renameNoReplace(work.path(), target);
    } catch (...) {
        if (hadPrevious) {
            try {
                FileCommit::renameNoReplace(backup, target);
            } catch (const std::exception &) {
                // The previous version stays in the backup folder; the move's own error is the news.
            }
        }
        throw;
    }
    work.release();
    if (hadPrevious) {
        removeFolderTree(backup);
    }
}

void PHPDeveloperTools::remove(PHPDeveloperTool tool)
{
    if (m_busy) {
        throw KIVError(QStringLiteral("Wait for the current tool operation to finish."));
    }
    const QString folder = PHPDeveloperToolCatalog::directory(tool, m_context.root);
    const QFileInfo info(folder);
    if (info.isSymLink()) {
        if (!QFile::remove(folder)) {
            throw KIVError(QStringLiteral("Could not remove %1.").arg(folder));
        }
    } else if (info.exists() && !removeFolderTree(folder)) {
        throw KIVError(QStringLiteral("Could not remove %1.").arg(folder));
    }
    refresh();
}

void PHPDeveloperTools::cancel()
{
    if (m_installation) {
        m_installation->cancel();
    }
}

QCoro::Task<> PHPDeveloperTools::cancelAndWait()
{
    if (!m_installation) {
        co_return;
    }
    m_installation->cancel();
    co_await NextSignal(this, &PHPDeveloperTools::installationEnded);
}

void PHPDeveloperTools::setBusy(std::optional<PHPDeveloperTool> tool, const QString &operation)
{
    if (tool == m_busy && operation == m_operation) {
        return;
    }
    m_busy = tool;
    m_operation = operation;
    Q_EMIT changed();
}

void PHPDeveloperTools::setError(std::optional<QString> error)
{
    if (error == m_error) {
        return;
    }
    m_error = std::move(error);
    Q_EMIT changed();
}

void PHPDeveloperTools::setLatest(PHPDeveloperTool tool, const QString &version)
{
    const auto found = m_latest.find(tool);
    if (found != m_latest.end() && found->second == version) {
        return;
    }
    m_latest[tool] = version;
    Q_EMIT changed();
}

} // namespace kiv
