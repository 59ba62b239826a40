// Composer as the runtime manager finds, checks, installs and updates it.
#include "core/runtimes/RuntimeManager.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QUuid>

#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/TaskLaunch.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/runtimes/ComposerUpdates.h"
#include "core/runtimes/RuntimeFetch.h"
#include "core/serving/ProgramCheckMemory.h"

namespace kiv {

namespace {

// Limits per endpoint; the real documents are a few kilobytes (the installer about 60).
constexpr std::int64_t versionsLimit = 1'000'000;
constexpr std::int64_t installerLimit = 4'000'000;
constexpr std::int64_t signatureLimit = 4'096;

RuntimeFetch::Endpoint composerEndpoint(const QUrl &origin, const QString &path, std::int64_t limit)
{
    return {origin, {.exactPaths = {path}, .pathPrefixes = {}}, limit, QStringLiteral("Composer")};
}

bool isLink(const QString &path)
{
    return QFileInfo(path).isSymLink();
}

} // namespace

bool RuntimeManager::composerIsManaged() const
{
    return ComposerUpdates::isManaged(m_composerPath, binDirectory());
}

QString RuntimeManager::composerSource() const
{
    if (!m_composerPath) {
        return {};
    }
    if (composerIsManaged()) {
        return QStringLiteral("KIV");
    }
    const QString resolved = canonicalPath(*m_composerPath);
    if (resolved.startsWith(QStringLiteral("/opt/homebrew/")) ||
        resolved.contains(QStringLiteral("/Cellar/composer/"))) {
        return QStringLiteral("Homebrew");
    }
    return QStringLiteral("External");
}

std::optional<QString> RuntimeManager::composerExecutable(const QStringList &candidates,
                                                          const QString &shimsDirectory)
{
    const QString shimPrefix =
        standardizedPath(canonicalPath(shimsDirectory).isEmpty() ? shimsDirectory
                                                                 : canonicalPath(shimsDirectory)) +
        u'/';
    for (const QString &candidate : candidates) {
        if (!KIVPaths::isExecutableFile(candidate)) {
            continue;
        }
        const QString resolved = canonicalPath(candidate);
        bool foreign = false;
        for (const QString &component : resolved.split(u'/', Qt::SkipEmptyParts)) {
            const QString lower = component.toLower();
            foreign = foreign || lower == u"ruru" || lower == u"ruru.app";
        }
        if (foreign || standardizedPath(resolved).startsWith(shimPrefix)) {
            continue;
        }
        return candidate;
    }
    return std::nullopt;
}

void RuntimeManager::setComposerState(std::optional<QString> path, std::optional<QString> version)
{
    if (path == m_composerPath && version == m_composerVersion) {
        return;
    }
    m_composerPath = std::move(path);
    m_composerVersion = std::move(version);
    Q_EMIT changed();
}

void RuntimeManager::setComposerUpdateStatus(ComposerUpdateStatus status)
{
    if (status == m_composerUpdateStatus) {
        return;
    }
    m_composerUpdateStatus = std::move(status);
    Q_EMIT changed();
}

std::optional<QString> RuntimeManager::composerInUse() const
{
    QStringList candidates{binDirectory() + QStringLiteral("/composer")};
    if (const std::optional<QString> found =
            KIVPaths::executable(QStringLiteral("composer"), binDirectory(), m_context.environment)) {
        candidates << *found;
    }
    return composerExecutable(candidates, shimsDirectory());
}

void RuntimeManager::startReadingComposerVersion(QString path)
{
    // Until the answer comes, the version of the same Composer stays shown; another one's is unknown.
    const std::optional<QString> version = path == m_composerPath ? m_composerVersion : std::nullopt;
    m_isReadingComposerVersion = true;
    m_composerPath = std::move(path);
    m_composerVersion = version;
    Q_EMIT changed();
    launchLogged(this, readComposerVersion());
}

QCoro::Task<> RuntimeManager::readComposerVersion()
{
    QPointer<RuntimeManager> self(this);
    co_await refreshComposerVersion({});
    if (!self) {
        co_return;
    }
    m_isReadingComposerVersion = false;
    Q_EMIT changed();
}

QCoro::Task<> RuntimeManager::refreshComposerVersion(CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    const std::optional<QString> previousPath = m_composerPath;
    const std::optional<QString> previousVersion = m_composerVersion;
    const std::optional<QString> path = composerInUse();
    std::optional<QString> version;
    if (path) {
        std::optional<QString> phpDirectory;
        if (const std::optional<RuntimeInstallation> php = defaultInstallation(RuntimeFamily::php)) {
            phpDirectory = parentPath(php->executablePath);
        }
        if (!m_composerChecks) {
            m_composerChecks = std::make_shared<ProgramCheckMemory>(m_context.root.composerChecks());
        }
        // The memory keys an answer by the program file's identity (links resolved: device,
        // inode, size and times), its arguments and its whole environment, so a Composer
        // replaced, updated or run with another PHP folder first on PATH is asked again.
        RuntimeContext::ProgramRunner remembered = [checks = m_composerChecks](ProcessRunner::Request request,
                                                                               CancellationToken token) {
            return checks->run(ProgramCheck{.request = std::move(request)}, std::move(token));
        };
        try {
            version = co_await ComposerUpdates::readInstalledVersion(*path, phpDirectory,
                                                                     std::move(remembered), cancel);
        } catch (const std::exception &) {
            version.reset(); // a Composer that does not answer has no known version
        }
        if (!self) {
            co_return;
        }
    }
    setComposerState(path, version);
    if (m_composerUpdateStatus.kind != ComposerUpdateStatus::Kind::checking &&
        (path != previousPath || version != previousVersion)) {
        setComposerUpdateStatus({});
    }
}

QCoro::Task<> RuntimeManager::checkComposerForUpdates()
{
    QPointer<RuntimeManager> self(this);
    if (!m_composerPath) {
        co_return;
    }
    const std::optional<CancellationToken> begun = beginOperation(false);
    if (!begun) {
        co_return;
    }
    const CancellationToken cancel = *begun;
    setOperation(QStringLiteral("Checking Composer for updates…"));
    setLastError(std::nullopt);
    setComposerUpdateStatus({ComposerUpdateStatus::Kind::checking, {}});

    ComposerUpdateStatus result;
    try {
        co_await refreshComposerVersion(cancel);
        if (!self) {
            co_return;
        }
        const std::optional<QString> installed = m_composerVersion;
        std::optional<QString> phpVersion;
        if (const std::optional<RuntimeInstallation> php = defaultInstallation(RuntimeFamily::php)) {
            phpVersion = php->version;
        }
        const RuntimeDownloadSources sources = m_context.downloads;
        // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
        QCoro::Task<QByteArray> fetching = RuntimeFetch::data(
            sources.composerVersionsURL(),
            composerEndpoint(sources.composerDownload, QStringLiteral("/versions"), versionsLimit),
            sources.session, cancel);
        const QByteArray document = co_await std::move(fetching);
        const QString latest = ComposerUpdates::latestStable(document, phpVersion);
        cancel.throwIfCancelled();
        result = ComposerUpdates::status(installed, latest);
    } catch (const CancellationError &) {
        result = {};
    } catch (const std::exception &error) {
        result = {ComposerUpdateStatus::Kind::failed, describeError(error)};
    }
    if (!self) {
        co_return;
    }
    setComposerUpdateStatus(result);
    if (result.kind == ComposerUpdateStatus::Kind::failed) {
        setLastError(QStringLiteral("Could not check Composer for updates: ") + result.version);
    }
    endOperation();
}

QCoro::Task<> RuntimeManager::installComposer()
{
    if (m_composerPath) {
        setLastError(QStringLiteral("Composer is already installed. Check for updates first."));
        co_return;
    }
    co_await installComposer(std::nullopt);
}

QCoro::Task<> RuntimeManager::updateComposer()
{
    if (!composerIsManaged()) {
        setLastError(QStringLiteral(
            "This Composer installation is managed by its original installer. KIV does not replace it."));
        co_return;
    }
    if (m_composerUpdateStatus.kind != ComposerUpdateStatus::Kind::available) {
        setLastError(QStringLiteral("Check for Composer updates before updating."));
        co_return;
    }
    co_await installComposer(m_composerUpdateStatus.version);
}

QCoro::Task<> RuntimeManager::installComposer(std::optional<QString> version)
{
    QPointer<RuntimeManager> self(this);
    const std::optional<CancellationToken> cancel = beginOperation(true);
    if (!cancel) {
        co_return;
    }
    co_await performComposerInstall(std::move(version), *cancel);
    if (!self) {
        co_return;
    }
    endOperation();
}

namespace {

/// Composer's installer, once its SHA-384 matches the published signature.
QCoro::Task<QByteArray> verifiedComposerInstaller(RuntimeDownloadSources sources, CancellationToken cancel)
{
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    QCoro::Task<QByteArray> fetchingInstaller = RuntimeFetch::data(
        sources.composerInstallerURL(),
        composerEndpoint(sources.composerDownload, QStringLiteral("/installer"), installerLimit),
        sources.session, cancel);
    const QByteArray installer = co_await std::move(fetchingInstaller);
    QCoro::Task<QByteArray> fetchingSignature = RuntimeFetch::data(
        sources.composerInstallerSignatureURL(),
        composerEndpoint(sources.composerSignature, QStringLiteral("/installer.sig"), signatureLimit),
        sources.session, cancel);
    const QByteArray signature = co_await std::move(fetchingSignature);
    const QString expected = QString::fromUtf8(signature).trimmed();
    const QString actual =
        QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha384).toHex());
    if (expected != actual) {
        throw KIVError(QStringLiteral("Composer’s installer checksum did not match. Nothing was installed."));
    }
    co_return installer;
}

} // namespace

QCoro::Task<> RuntimeManager::performComposerInstall(std::optional<QString> version, CancellationToken cancel)
{
    QPointer<RuntimeManager> self(this);
    const std::optional<RuntimeInstallation> php = defaultInstallation(RuntimeFamily::php);
    if (!php) {
        setLastError(QStringLiteral("Install PHP before Composer."));
        co_return;
    }
    setOperation(version ? QStringLiteral("Updating Composer to %1…").arg(*version)
                         : QStringLiteral("Installing Composer…"));
    setLastError(std::nullopt);
    const RuntimeDownloadSources sources = m_context.downloads;
    const QString root = m_context.root.path();
    QString installerFile;
    try {
        QCoro::Task<QByteArray> fetching = verifiedComposerInstaller(sources, cancel);
        const QByteArray installer = co_await std::move(fetching);
        const QString bin = KIVPaths::ensureDirectory(binDirectory());
        if (isLink(bin + QStringLiteral("/composer"))) {
            throw KIVError(QStringLiteral(
                "KIV’s Composer path points to an external installation. Nothing was replaced."));
        }
        installerFile = root + QStringLiteral("/composer-setup-") +
                        QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".php");
        FileCommit::writeAtomically(installerFile, installer, 0600);
        QStringList arguments{installerFile, QStringLiteral("--install-dir=") + bin,
                              QStringLiteral("--filename=composer")};
        if (version) {
            arguments << QStringLiteral("--version=") + *version;
        }
        WorkspaceCoexistence::require(root);
        ProcessRunner::Request request{
            .executable = php->executablePath,
            .arguments = arguments,
            .timeout = 180,
            .outputLimit = 2'000'000,
        };
        const ProcessResult result = co_await m_context.runProgram(std::move(request), cancel);
        result.requireSuccess();
        QFile::remove(installerFile);
        installerFile.clear();
        if (!self) {
            co_return;
        }
        co_await refreshComposerVersion(cancel);
        if (!self) {
            co_return;
        }
        if (version) {
            if (m_composerVersion != version) {
                throw KIVError(QStringLiteral(
                    "Composer did not report the requested version. Check its installation and try again."));
            }
            setComposerUpdateStatus({ComposerUpdateStatus::Kind::current, *version});
        }
        saveInventory();
        installShims();
    } catch (const std::exception &error) {
        if (!installerFile.isEmpty()) {
            QFile::remove(installerFile);
        }
        if (self) {
            setLastError(describeError(error));
        }
    }
}

} // namespace kiv
