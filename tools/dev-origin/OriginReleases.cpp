#include "OriginReleases.h"

#include <cstdio>
#include <stdexcept>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "ComposerRepository.h"
#include "core/creators/PHPMyAdminInstaller.h"
#include "core/creators/WordPressInstaller.h"
#include "package-kit/FixturePlaces.h"
#include "package-kit/LoopbackPackageOrigin.h"

namespace kiv::devorigin::OriginReleases {

namespace {

/// Composer's own default repository: served here, Composer needs no repository setting, only the
/// proxy and the authority the app hands it.
const QString composerRegistryHost = QStringLiteral("repo.packagist.org");

void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

/// Runs one of the package kit's release builders; throws its last words when it fails.
void runBuilder(const QString &script, const QStringList &arguments)
{
    QProcess build;
    build.start(QStringLiteral("/bin/bash"),
                QStringList{test::FixturePlaces::sourceRoot() + script} + arguments);
    if (!build.waitForFinished(600'000) || build.exitStatus() != QProcess::NormalExit ||
        build.exitCode() != 0) {
        const QString reason = QString::fromUtf8(build.readAllStandardError()).trimmed();
        throw std::runtime_error(
            (reason.isEmpty() ? QStringLiteral("its release could not be built.") : reason).toStdString());
    }
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("%1 cannot be read.").arg(path).toStdString());
    }
    return file.readAll();
}

/// The upstream release of a Debian version ("4:5.2.1+dfsg-1" gives 5.2.1).
QString upstreamRelease(const QString &debianVersion)
{
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^(?:\\d+:)?(\\d+\\.\\d+(?:\\.\\d+)?)")).match(debianVersion);
    if (!match.hasMatch()) {
        throw std::runtime_error("Debian's package version names no release.");
    }
    return match.captured(1);
}

QString commandOutput(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(60'000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void publishWordPress(test::LoopbackPackageOrigin &origin)
{
    const QString candidate =
        commandOutput(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), QStringLiteral("apt-cache policy wordpress | sed -n "
                                                            "'s/^ *Candidate: //p'")});
    const QString version = upstreamRelease(candidate);
    QTemporaryDir built;
    runBuilder(QStringLiteral("/tools/package-kit/wordpress/build-wordpress-archive.sh"), {built.path()});
    const QByteArray archive = contents(built.filePath(QStringLiteral("wordpress.zip")));
    const WordPressInstaller::Hosts hosts;
    const QString path = QStringLiteral("/release/wordpress-%1.zip").arg(version);
    origin.publish(path, archive);
    origin.publish(path + QStringLiteral(".sha1"), WordPressInstaller::sha1Hex(archive).toUtf8() + '\n');
    const QString download = origin.url(path, hosts.downloads).toString();
    origin.setFault(QStringLiteral("/core/version-check/1.7/"),
                    {.body = R"({"offers":[{"response":"upgrade","current":")" + version.toUtf8() +
                             R"(","download":")" + download.toUtf8() + "\"}]}"});
    say(QStringLiteral("Packed WordPress %1.").arg(version));
}

void publishPHPMyAdmin(test::LoopbackPackageOrigin &origin)
{
    const QString version = upstreamRelease(
        commandOutput(QStringLiteral("dpkg-query"),
                      {QStringLiteral("-W"), QStringLiteral("-f=${Version}"), QStringLiteral("phpmyadmin")}));
    QTemporaryDir built;
    const QString file = built.filePath(QStringLiteral("release.zip"));
    runBuilder(QStringLiteral("/tools/package-kit/phpmyadmin/make-release-archive.sh"), {version, file});
    const QByteArray archive = contents(file);
    const QString root = QStringLiteral("phpMyAdmin-%1-all-languages").arg(version);
    const QString path = QStringLiteral("/phpMyAdmin/%1/%2.zip").arg(version, root);
    origin.publish(QStringLiteral("/home_page/version.json"),
                   QStringLiteral(R"({"date":"2025-01-21","version":"%1","releases":[{"version":"%1",)"
                                  R"("php_versions":">=7.2.5,<9.0"}]})")
                       .arg(version)
                       .toUtf8());
    origin.publish(path, archive);
    origin.publish(path + QStringLiteral(".sha256"),
                   QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex() + "  " +
                       root.toUtf8() + ".zip\n");
    say(QStringLiteral("Packed phpMyAdmin %1.").arg(version));
}

/// The stand-in Laravel installer at the version the Laravel creator pins: its new command makes
/// a small SQLite project, with an artisan that answers --version, from files of its own.
void publishLaravel(test::LoopbackPackageOrigin &origin)
{
    namespace repository = composerrepository::ComposerRepository;
    const QString installer = repository::standInPackages() + QStringLiteral("/laravel-installer-5.32");
    for (const composerrepository::PublishedPackage &package :
         repository::build(origin.folder(), origin.origin(composerRegistryHost), {installer})) {
        say(QStringLiteral("Packed the Composer package %1 %2.").arg(package.name, package.version));
    }
}

} // namespace

QStringList names()
{
    return {QStringLiteral("wordpress"), QStringLiteral("phpmyadmin"), QStringLiteral("laravel")};
}

QStringList hostNames()
{
    const WordPressInstaller::Hosts wordPress;
    const PHPMyAdminInstaller::Hosts phpMyAdmin;
    return {wordPress.releaseService, wordPress.web,    wordPress.downloads,
            phpMyAdmin.feed,          phpMyAdmin.files, composerRegistryHost};
}

int publish(test::LoopbackPackageOrigin &origin, const QStringList &selected)
{
    int count = 0;
    const auto wanted = [&selected](const QString &name) {
        return selected.isEmpty() || selected.contains(name);
    };
    const std::pair<QString, void (*)(test::LoopbackPackageOrigin &)> releases[] = {
        {QStringLiteral("wordpress"), publishWordPress},
        {QStringLiteral("phpmyadmin"), publishPHPMyAdmin},
        {QStringLiteral("laravel"), publishLaravel},
    };
    for (const auto &[name, build] : releases) {
        if (!wanted(name)) {
            continue;
        }
        try {
            build(origin);
            ++count;
        } catch (const std::exception &error) {
            say(QStringLiteral("Skipped %1: %2").arg(name, QString::fromUtf8(error.what())));
        }
    }
    return count;
}

} // namespace kiv::devorigin::OriginReleases
