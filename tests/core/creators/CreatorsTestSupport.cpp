#include "CreatorsTestSupport.h"

#include <QProcess>

#include "core/php/PHPConfiguration.h"
#include "package-kit/FixturePlaces.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

RuntimeInstallation debianPHP()
{
    static const QString version = [] {
        QProcess php;
        php.start(QStringLiteral("/usr/bin/php8.2"),
                  {QStringLiteral("-r"), QStringLiteral("echo PHP_VERSION;")});
        php.waitForFinished(30'000);
        return QString::fromUtf8(php.readAllStandardOutput()).trimmed();
    }();
    return RuntimeInstallation::make(RuntimeFamily::php, version, QStringLiteral("/usr/bin/php8.2"),
                                     QStringLiteral("System"));
}

ReverbManager::Context reverbContext(const QString &root)
{
    ReverbManager::Context context{
        .root = DataRoot(root), .prepareConfiguration = {}, .session = std::nullopt};
    context.prepareConfiguration = [root](QString executable, CancellationToken cancel) {
        return PHPConfiguration::prepare(std::move(executable), DataRoot(root),
                                         PrebuiltPHPDownload::Configuration{}, std::move(cancel));
    };
    return context;
}

void useLocalComposerRepository(const QString &root)
{
    const QString repository = composerPackages();
    const QString document =
        QStringLiteral(
            R"({"repositories":{"packagist.org":false,)"
            R"("framework":{"type":"path","url":"%1/laravel-framework","options":{"symlink":false}},)"
            R"("reverb":{"type":"path","url":"%1/laravel-reverb","options":{"symlink":false}}}})")
            .arg(repository);
    writeFile(root + QStringLiteral("/reverb/composer-home/config.json"), document.toUtf8(), 0600);
}

QString fakeFinishedHost(const QString &root, const QString &version)
{
    const QString host =
        root + QStringLiteral("/reverb/hosts/") + version + QStringLiteral("/php-") + debianPHP().version;
    writeFile(host + QStringLiteral("/vendor/autoload.php"), "<?php\n");
    return host;
}

QString composerStandIn(const QString &folder)
{
    const QString path = folder + QStringLiteral("/composer-standin.php");
    writeFile(path, "<?php echo 'platform ok';\n");
    return path;
}

} // namespace kiv::test
