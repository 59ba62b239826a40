#include "core/creators/ReverbManager.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "core/creators/ComposerNetwork.h"
#include "core/creators/CreatorProgram.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/StoredJsonWriter.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/software/RuntimeFamily.h"

namespace kiv {

namespace {

constexpr std::int64_t hostOutputLimit = 2'000'000;

QByteArray composerManifest(const QString &version)
{
    return StoredJsonWriter::text(StoredJsonWriter::Layout::stored, [&version](StoredJsonWriter &writer) {
        writer.beginObject();
        writer.key("config");
        writer.beginObject();
        // Plugins would run code of any package before anything was checked.
        writer.key("allow-plugins");
        writer.boolean(false);
        writer.endObject();
        writer.key("minimum-stability");
        writer.string(QStringLiteral("stable"));
        writer.key("name");
        writer.string(QStringLiteral("kiv/local-reverb"));
        writer.key("private");
        writer.boolean(true);
        writer.key("require");
        writer.beginObject();
        writer.key("laravel/framework");
        writer.string(QStringLiteral("^12.0"));
        writer.key("laravel/reverb");
        writer.string(version);
        writer.key("php");
        writer.string(QStringLiteral("^8.2"));
        writer.endObject();
        writer.endObject();
    });
}

QString artisanScript()
{
    return QStringList{
        QStringLiteral("<?php"),
        QStringLiteral("require __DIR__.'/vendor/autoload.php';"),
        QStringLiteral("$app = Illuminate\\Foundation\\Application::configure(basePath: __DIR__)"),
        QStringLiteral("  ->withProviders([Laravel\\Reverb\\ApplicationManagerServiceProvider::class, "
                       "Laravel\\Reverb\\ReverbServiceProvider::class])"),
        QStringLiteral("  ->create();"),
        QStringLiteral("exit($app->handleCommand(new Symfony\\Component\\Console\\Input\\ArgvInput));"),
    }
        .join(u'\n');
}

QString applicationConfiguration()
{
    QByteArray key(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(key.data()), key.size() / 4);
    const QStringList entries{
        QStringLiteral("'name'=>'KIV Reverb'"),
        QStringLiteral("'env'=>'local'"),
        QStringLiteral("'debug'=>false"),
        QStringLiteral("'url'=>'http://127.0.0.1'"),
        QStringLiteral("'timezone'=>'UTC'"),
        QStringLiteral("'locale'=>'en'"),
        QStringLiteral("'fallback_locale'=>'en'"),
        QStringLiteral("'key'=>'base64:") + QString::fromLatin1(key.toBase64()) + u'\'',
        QStringLiteral("'cipher'=>'AES-256-CBC'"),
    };
    return QStringLiteral("<?php return [") + entries.join(u',') + QStringLiteral("];");
}

QString reverbConfiguration()
{
    return QStringList{
        QStringLiteral("<?php"),
        QStringLiteral("$path = getenv('KIV_REVERB_CONFIG');"),
        QStringLiteral(
            "if (!$path || !is_file($path)) throw new RuntimeException('Choose a KIV Reverb instance.');"),
        QStringLiteral("$instance = json_decode(file_get_contents($path), true, 32, JSON_THROW_ON_ERROR);"),
        QStringLiteral("$config = require __DIR__.'/../vendor/laravel/reverb/config/reverb.php';"),
        QStringLiteral("$config['servers']['reverb']['host'] = '127.0.0.1';"),
        QStringLiteral("$config['servers']['reverb']['port'] = $instance['port'];"),
        QStringLiteral("$config['servers']['reverb']['hostname'] = null;"),
        QStringLiteral("$config['servers']['reverb']['scaling']['enabled'] = false;"),
        QStringLiteral("$app = &$config['apps']['apps'][0];"),
        QStringLiteral("$app['app_id'] = $instance['appID']; $app['key'] = $instance['appKey']; "
                       "$app['secret'] = $instance['appSecret'];"),
        QStringLiteral("$app['allowed_origins'] = $instance['allowedOrigins'];"),
        QStringLiteral("$app['options'] = "
                       "['host'=>'127.0.0.1','port'=>$instance['port'],'scheme'=>'http','useTLS'=>false];"),
        QStringLiteral("return $config;"),
    }
        .join(u'\n');
}

void writePlain(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        throw KIVError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    }
}

/// Runs one program of the installation and requires its success.
QCoro::Task<ProcessResult> runStep(QString executable, QStringList arguments, QString directory,
                                   EnvironmentMap environment, double timeout, CancellationToken cancel)
{
    QCoro::Task<ProcessResult> running =
        runRequiredProgram(std::move(executable), std::move(arguments), std::move(directory),
                           std::move(environment), timeout, hostOutputLimit, std::move(cancel));
    co_return co_await std::move(running);
}

} // namespace

void ReverbManager::writeHostFiles(const QString &folder, const QString &version) const
{
    writePlain(folder + QStringLiteral("/composer.json"), composerManifest(version));
    for (const char *relative : {"bootstrap/cache", "storage/framework/cache/data", "storage/framework/views",
                                 "storage/logs", "config"}) {
        KIVPaths::ensureDirectory(folder + u'/' + QLatin1String(relative));
    }
    const QString applicationFile = applicationConfiguration();
    FileCommit::writeAtomically(folder + QStringLiteral("/artisan"), artisanScript().toUtf8(), 0644);
    // The application key is a secret of this host alone.
    FileCommit::writeAtomically(folder + QStringLiteral("/config/app.php"), applicationFile.toUtf8(), 0600);
    FileCommit::writeAtomically(
        folder + QStringLiteral("/config/cache.php"),
        QByteArrayLiteral("<?php return ['default'=>'array','stores'=>['array'=>['driver'=>"
                          "'array','serialize'=>false]],'prefix'=>'kiv_reverb'];"),
        0644);
    FileCommit::writeAtomically(folder + QStringLiteral("/config/reverb.php"), reverbConfiguration().toUtf8(),
                                0644);
}

QCoro::Task<> ReverbManager::install(RuntimeInstallation php, QString composer, QString version,
                                     CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_context.root.path());
    if (!isStableFirstMajor(version)) {
        throw KIVError(QStringLiteral("Choose a stable Reverb 1.x release."));
    }
    cancel.throwIfCancelled();
    if (m_isInstalling) {
        throw KIVError(QStringLiteral("A Reverb installation is already running."));
    }
    if (php.family != RuntimeFamily::php || compareNumericText(php.version, u"8.2.0") < 0) {
        throw KIVError(QStringLiteral("Reverb requires PHP 8.2 or later."));
    }
    setInstalling(true, QStringLiteral("Preparing Laravel Reverb ") + version + QStringLiteral("…"));
    QPointer<ReverbManager> self(this);
    try {
        const QString host = hostDirectory(version, php.version);
        QCoro::Task<PHPConfigurationProfile> preparing =
            m_context.prepareConfiguration(php.executablePath, cancel);
        const PHPConfigurationProfile profile = co_await std::move(preparing);
        if (profile.version != php.version) {
            throw KIVError(
                QStringLiteral("The selected PHP version changed. Refresh runtimes and choose it again."));
        }
        if (QFileInfo::exists(host + QStringLiteral("/vendor/autoload.php"))) {
            QStringList arguments{composer, QStringLiteral("check-platform-reqs"),
                                  QStringLiteral("--no-dev")};
            co_await runStep(profile.executable, std::move(arguments), host, profile.environment(), 120,
                             cancel);
        } else {
            co_await buildHost(host, composer, profile, version, cancel);
        }
    } catch (...) {
        if (self) {
            setInstalling(false, QString());
        }
        throw;
    }
    if (self) {
        setInstalling(false, QString());
    }
}

QCoro::Task<> ReverbManager::buildHost(QString host, QString composer, PHPConfigurationProfile profile,
                                       QString version, CancellationToken cancel)
{
    setInstalling(true, QStringLiteral("Downloading Laravel Reverb ") + version + QStringLiteral("…"));
    const QString reverb = KIVPaths::ensureDirectory(m_context.root.file(QStringLiteral("reverb")));
    StagingFolder staging(reverb, QStringLiteral("staging-"));
    writeHostFiles(staging.path(), version);
    const QString composerHome = KIVPaths::ensureDirectory(reverb + QStringLiteral("/composer-home"));
    const QString composerCache = KIVPaths::ensureDirectory(reverb + QStringLiteral("/composer-cache"));
    EnvironmentMap environment = profile.environment();
    environment[QStringLiteral("COMPOSER_HOME")] = composerHome;
    environment[QStringLiteral("COMPOSER_CACHE_DIR")] = composerCache;
    environment[QStringLiteral("COMPOSER_NO_INTERACTION")] = QStringLiteral("1");
    for (const auto &[name, value] : ComposerNetwork::environment(m_context.session, m_context.root)) {
        environment[name] = value;
    }

    QStringList installArguments{composer,
                                 QStringLiteral("install"),
                                 QStringLiteral("--no-dev"),
                                 QStringLiteral("--prefer-dist"),
                                 QStringLiteral("--no-scripts"),
                                 QStringLiteral("--no-plugins"),
                                 QStringLiteral("--no-interaction"),
                                 QStringLiteral("--no-progress")};
    std::optional<QString> composerOutput;
    try {
        co_await runStep(profile.executable, std::move(installArguments), staging.path(), environment, 600,
                         cancel);
    } catch (const KIVError &error) {
        composerOutput = error.message();
    }
    cancel.throwIfCancelled();
    if (composerOutput) {
        // One sentence first; the tool's own account of it follows for whoever opens the details.
        throw KIVError(QStringLiteral("Composer could not install the Reverb server. Check the network "
                                      "connection and try again.\n") +
                       *composerOutput);
    }

    setInstalling(true, QStringLiteral("Checking the Reverb installation…"));
    QStringList proofArguments{
        QStringLiteral("-r"),
        QStringLiteral("require 'vendor/autoload.php'; echo "
                       "Composer\\InstalledVersions::getPrettyVersion('laravel/reverb');")};
    const ProcessResult proof = co_await runStep(profile.executable, std::move(proofArguments),
                                                 staging.path(), environment, 120, cancel);
    if (proof.stdout.trimmed().remove(u'v') != version) {
        throw KIVError(QStringLiteral("The installed Reverb version did not match the requested release."));
    }
    cancel.throwIfCancelled();

    KIVPaths::ensureDirectory(QFileInfo(host).path());
    if (QFileInfo(host).exists() || QFileInfo(host).isSymLink()) {
        throw KIVError(QStringLiteral("A Reverb host already exists at this location."));
    }
    FileCommit::renameNoReplace(staging.path(), host);
    staging.release();
}

} // namespace kiv
