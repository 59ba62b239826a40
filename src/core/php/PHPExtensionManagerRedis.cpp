// Building the Redis extension from its pinned source archive with the runtime's own tools.
#include "core/php/PHPExtensionManager.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/packages/archives/TrustedExtraction.h"
#include "core/packages/transfer/HTTPStatusError.h"
#include "core/packages/transfer/RuntimeHTTPDownload.h"

namespace kiv {

namespace {

constexpr std::int64_t largestArchive = 8'000'000;
/// What the unpacked source may hold in all.
constexpr std::int64_t largestSourceTree = 64'000'000;
constexpr std::int64_t buildOutputLimit = 2'000'000;

const QString officialHostOnly =
    QStringLiteral("The Redis source archive could not be downloaded from its official host.");
const QString unsafeArchive = QStringLiteral("The extension archive contains unsafe paths.");

QString sourceFolderName()
{
    return QStringLiteral("redis-") + PHPExtensionManager::redisVersion;
}

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

/// Refuses an archive that names a path outside the build folder or holds a link of any kind:
/// a source archive needs neither, and refusing them here keeps every entry a plain file or folder.
void refuseUnsafeEntries(QStringView names, QStringView listing)
{
    const QList<QStringView> nameLines = names.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QList<QStringView> verboseLines = listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (nameLines.size() != verboseLines.size()) {
        throw KIVError(unsafeArchive);
    }
    for (qsizetype index = 0; index < nameLines.size(); ++index) {
        const QStringView line = verboseLines[index];
        // A hard link's line goes on after its name with "link to" and the target.
        if (PHPExtensionManager::isUnsafeArchivePath(nameLines[index]) ||
            (line.front() != QLatin1Char('-') && line.front() != QLatin1Char('d')) ||
            !line.endsWith(nameLines[index])) {
            throw KIVError(unsafeArchive);
        }
    }
}

ProcessRunner::Request buildStep(const QString &program, QStringList arguments, const QString &folder,
                                 const EnvironmentMap &environment, double timeout)
{
    return {
        .executable = program,
        .arguments = std::move(arguments),
        .directory = folder,
        .environment = environment,
        .timeout = timeout,
        .outputLimit = buildOutputLimit,
    };
}

} // namespace

PHPExtensionManager::RedisSource PHPExtensionManager::RedisSource::from(const PackageSources &sources)
{
    return {
        .url = sources.redisExtensionOrigin.resolved(
            QUrl(QStringLiteral("get/redis-") + redisVersion + QStringLiteral(".tgz"))),
        .sha256 = sources.redisExtensionSHA256,
        .session = std::nullopt,
    };
}

QCoro::Task<> PHPExtensionManager::installRedis(RuntimeInstallation runtime, CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_root.path());
    const PHPConfigurationProfile profile = co_await prepareProfile(runtime, cancel);
    // Removed with everything in it on every way out of this call.
    const StagingFolder buildFolder(QDir::tempPath(), QStringLiteral("KIVPHPExtension-"));
    begin(profile, QStringLiteral("Downloading Redis extension ") + redisVersion + QStringLiteral("…"));
    QString module;
    std::exception_ptr failure;
    try {
        module = co_await buildRedis(runtime, profile, buildFolder.path(), cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    finish(profile);
    if (failure) {
        std::rethrow_exception(failure);
    }
    const PHPExtensionInfo imported = co_await importExtension(module, runtime, false, cancel);
    co_await setEnabled(true, imported.id, runtime, cancel);
}

QCoro::Task<QString> PHPExtensionManager::buildRedis(RuntimeInstallation runtime,
                                                     PHPConfigurationProfile profile, QString buildFolder,
                                                     CancellationToken cancel)
{
    const QString alreadyThere =
        QStringLiteral("This runtime already has a Redis extension. Enable it from the extension list.");
    if (runtime.family != RuntimeFamily::php) {
        throw KIVError(alreadyThere);
    }
    for (const PHPManagedExtension &record : records(profile)) {
        if (record.name == QLatin1String("redis")) {
            throw KIVError(alreadyThere);
        }
    }
    // Only tools that sit beside the real program belong to it, not tools beside a link to it.
    const QString tools = parentPath(canonicalPath(runtime.executablePath));
    const QString phpize = tools + QStringLiteral("/phpize");
    const QString phpConfig = tools + QStringLiteral("/php-config");
    if (!isExecutableFile(phpize) || !isExecutableFile(phpConfig)) {
        throw KIVError(QStringLiteral("Install matching PHP development tools before building extensions."));
    }
    ProcessRunner::Request versionQuery{
        .executable = phpConfig,
        .arguments = {QStringLiteral("--version")},
        .timeout = 10,
        .outputLimit = buildOutputLimit,
    };
    const ProcessResult reported = co_await ProcessRunner::run(std::move(versionQuery), cancel);
    if (reported.requireSuccess().stdout.trimmed() != runtime.version) {
        throw KIVError(QStringLiteral("The PHP development tools do not match this runtime."));
    }

    const QByteArray archive = co_await downloadRedisSource(cancel);
    const QString archivePath = buildFolder + QStringLiteral("/redis.tgz");
    FileCommit::writeAtomically(archivePath, archive, 0600);
    const TrustedExtraction::ArchiveSentences sentences = TrustedExtraction::ArchiveSentences::forPackage(
        QStringLiteral("Redis extension archive"), QStringLiteral("Redis extension build folder"));
    const TrustedExtraction::ExtractionLimits limits;
    co_await TrustedExtraction::extract(archivePath, buildFolder, largestSourceTree, cancel,
                                        refuseUnsafeEntries, limits, sentences);

    const QString source = buildFolder + QLatin1Char('/') + sourceFolderName();
    EnvironmentMap environment = profile.environment();
    const EnvironmentMap inherited = KIVPaths::processEnvironment();
    const auto path = inherited.find(QStringLiteral("PATH"));
    environment[QStringLiteral("PATH")] =
        tools + QLatin1Char(':') + (path != inherited.end() ? path->second : QStringLiteral("/usr/bin:/bin"));

    updateProgress(QStringLiteral("Preparing PHP development headers…"));
    (co_await ProcessRunner::run(buildStep(phpize, QStringList(), source, environment, 120), cancel))
        .requireSuccess();
    updateProgress(QStringLiteral("Configuring the Redis extension…"));
    const QStringList options{
        QStringLiteral("--with-php-config=") + phpConfig,
        QStringLiteral("--enable-redis"),
        QStringLiteral("--disable-redis-igbinary"),
        QStringLiteral("--disable-redis-msgpack"),
        QStringLiteral("--disable-redis-lzf"),
        QStringLiteral("--disable-redis-zstd"),
        QStringLiteral("--disable-redis-lz4"),
    };
    (co_await ProcessRunner::run(
         buildStep(source + QStringLiteral("/configure"), options, source, environment, 180), cancel))
        .requireSuccess();
    updateProgress(QStringLiteral("Compiling the Redis extension…"));
    const QStringList makeArguments{QStringLiteral("-j"),
                                    QString::number(buildJobCount(QThread::idealThreadCount()))};
    (co_await ProcessRunner::run(
         buildStep(QStringLiteral("/usr/bin/make"), makeArguments, source, environment, 300), cancel))
        .requireSuccess();
    co_return source + QStringLiteral("/modules/redis.so");
}

QCoro::Task<QByteArray> PHPExtensionManager::downloadRedisSource(CancellationToken cancel)
{
    static const QRegularExpression digestForm(QStringLiteral("\\A[a-f0-9]{64}\\z"));
    if (!digestForm.match(m_redisSource.sha256).hasMatch()) {
        // Without a pinned digest nothing could tell the real source from any other archive.
        throw KIVError(
            QStringLiteral("This build of KIV has no pinned checksum for the Redis extension source."));
    }
    const QUrl official = m_redisSource.url;
    RuntimeHTTPDownload::Request request{
        .url = official,
        .limit = largestArchive,
        .productName = QStringLiteral("Redis extension"),
        .sentences =
            RuntimeHTTPDownload::Sentences{
                .refusedOrigin = officialHostOnly,
                .invalidLimit = officialHostOnly,
                .tooLarge = QStringLiteral("The extension archive exceeds its size limit."),
                .unexpectedResponse = officialHostOnly,
            },
        .configuration = m_redisSource.session,
        .acceptsURL =
            [official](const QUrl &url) {
                return url.scheme() == QLatin1String("https") && url.host() == official.host() &&
                       url.port() == official.port();
            },
    };
    QByteArray archive;
    bool refusedStatus = false;
    try {
        archive = co_await RuntimeHTTPDownload::singleAttempt(std::move(request), cancel);
    } catch (const HTTPStatusError &) {
        refusedStatus = true;
    }
    if (refusedStatus) {
        throw KIVError(officialHostOnly);
    }
    if (Sha256::hexDigest(archive) != m_redisSource.sha256) {
        throw KIVError(
            QStringLiteral("The Redis extension archive did not match its pinned SHA-256 checksum."));
    }
    co_return archive;
}

} // namespace kiv
