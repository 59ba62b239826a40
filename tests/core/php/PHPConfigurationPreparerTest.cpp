#include "core/php/PHPConfigurationPreparer.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

const QString debianPHP = QStringLiteral("/usr/bin/php8.2");

QByteArray preparedFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

/// A stand-in PHP that prints the probe answer kept beside it and counts its runs.
class StandInPHP
{
public:
    StandInPHP(const QString &path, const nlohmann::json &answer, const QByteArray &extra = {})
        : m_path(path)
    {
        const QString folder = QFileInfo(path).absolutePath();
        test::writeFile(folder + QStringLiteral("/probe.json"), QByteArray::fromStdString(answer.dump()));
        test::writeFile(path,
                        "#!/bin/sh\nd=$(dirname \"$0\")\necho run >> \"$d/runs\"\n" + extra +
                            "cat \"$d/probe.json\"\n",
                        0755);
    }
    const QString &path() const { return m_path; }
    int runs() const
    {
        return static_cast<int>(
            preparedFileBytes(QFileInfo(m_path).absolutePath() + QStringLiteral("/runs")).count('\n'));
    }

private:
    QString m_path;
};

nlohmann::json answer(const nlohmann::json &ini, const nlohmann::json &scanned)
{
    return {{"version", "8.3.1"}, {"ini", ini}, {"scanned", scanned}, {"extensionDirectory", "/ext"}};
}

QString errorOf(QCoro::Task<PHPConfigurationProfile> task)
{
    try {
        syncWait(std::move(task));
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

TEST(PHPConfigurationPreparer, MakesAProfileForARuntimeWithoutIniFilesOnce)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    const StandInPHP managed(root.file(QStringLiteral("runtimes/php/8.3.1/bin/php")),
                             answer(nullptr, nullptr));
    PHPConfigurationPreparer preparer;

    const PHPConfigurationProfile profile = syncWait(preparer.prepare(managed.path(), root, {}));
    EXPECT_EQ(profile.version, QStringLiteral("8.3.1"));
    EXPECT_EQ(preparedFileBytes(profile.iniPath()),
              QByteArray("; KIV PHP configuration\n"
                         "openssl.cafile = \"/etc/ssl/certs/ca-certificates.crt\"\n"
                         "curl.cainfo = \"/etc/ssl/certs/ca-certificates.crt\"\n"));
    EXPECT_TRUE(entries(profile.scanDirectory()).isEmpty());
    EXPECT_TRUE(entries(profile.extensionsDirectory()).isEmpty());
    EXPECT_EQ(preparedFileBytes(profile.directory + QStringLiteral("/extensions.json")), QByteArray("[]"));
    EXPECT_EQ(preparedFileBytes(profile.settingsPath()),
              QByteArray("; KIV settings. These override the copied runtime defaults.\n"));
    const nlohmann::json metadata = nlohmann::json::parse(
        preparedFileBytes(profile.directory + QStringLiteral("/profile.json")).toStdString());
    EXPECT_FALSE(metadata.contains("sourceINI"));
    EXPECT_EQ(metadata.at("sourceScans"), nlohmann::json::array());
    // Nothing but the profile is left beside it.
    EXPECT_EQ(entries(root.phpConfigurations()), QStringList{QFileInfo(profile.directory).fileName()});

    EXPECT_EQ(syncWait(preparer.prepare(managed.path(), root, {})), profile);
    EXPECT_EQ(managed.runs(), 1); // a second preparation starts no program

    // A runtime KIV did not install gets no certificate lines.
    QTemporaryDir elsewhere;
    const StandInPHP other(elsewhere.filePath(QStringLiteral("bin/php")), answer(nullptr, nullptr));
    EXPECT_EQ(preparedFileBytes(syncWait(preparer.prepare(other.path(), root, {})).iniPath()),
              QByteArray("; KIV PHP configuration\n"));

    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

TEST(PHPConfigurationPreparer, CopiesScannedFilesAndTakesOverTheirExtensionLines)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    QTemporaryDir runtime;
    const QString ini = runtime.filePath(QStringLiteral("php.ini"));
    test::writeFile(ini, "memory_limit = 64M\nzend_extension=opcache\n");
    const QString first = runtime.filePath(QStringLiteral("conf.d/10-opcache.ini"));
    test::writeFile(first, "zend_extension=opcache.so\n");
    const QString second = runtime.filePath(QStringLiteral("conf.d/20-intl.ini"));
    test::writeFile(second, "extension=intl.so\n");
    const StandInPHP php(
        runtime.filePath(QStringLiteral("bin/php")),
        answer(ini.toStdString(),
               (first + QStringLiteral(",\n") + second + QStringLiteral(",\n")).toStdString()));

    PHPConfigurationPreparer preparer;
    const PHPConfigurationProfile profile = syncWait(preparer.prepare(php.path(), root, {}));

    EXPECT_EQ(entries(profile.scanDirectory()),
              (QStringList{QStringLiteral("000-source.ini"), QStringLiteral("001-source.ini")}));
    EXPECT_EQ(
        preparedFileBytes(profile.iniPath()),
        QByteArray("memory_limit = 64M\n; KIV manages this extension separately: zend_extension=opcache\n"));
    EXPECT_EQ(preparedFileBytes(profile.scanDirectory() + QStringLiteral("/000-source.ini")),
              QByteArray("; KIV manages this extension separately: zend_extension=opcache.so\n"));
    // opcache twice (php.ini and a scanned file): one record, first; then intl.
    const nlohmann::json records = nlohmann::json::parse(
        preparedFileBytes(profile.directory + QStringLiteral("/extensions.json")).toStdString());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("name"), "opcache");
    EXPECT_EQ(records[0].at("path"), "/ext/opcache.so");
    EXPECT_TRUE(records[0].at("id").get<std::string>().starts_with("000-"));
    EXPECT_EQ(records[1].at("name"), "intl");
    EXPECT_EQ(entries(profile.extensionsDirectory()).size(), 2);
}

TEST(PHPConfigurationPreparer, StartsFromTheSettingsOfThePHPFPMBesideTheRuntime)
{
    QTemporaryDir runtime;
    const QString cliIni = runtime.filePath(QStringLiteral("cli/php.ini"));
    test::writeFile(cliIni, "memory_limit = -1\n");
    const QString fpmIni = runtime.filePath(QStringLiteral("fpm/php.ini"));
    test::writeFile(fpmIni, "memory_limit = 128M\n");
    const QString fpmScan = runtime.filePath(QStringLiteral("fpm/conf.d/20-intl.ini"));
    test::writeFile(fpmScan, "; intl\n");
    const StandInPHP php(runtime.filePath(QStringLiteral("bin/php")), answer(cliIni.toStdString(), nullptr));
    // PHP-FPM's text information, as "php-fpm -i" prints it.
    const auto information = [](const QString &version, const QString &ini, const QString &scanned,
                                const QString &extensions = QStringLiteral("/ext")) {
        return ("phpinfo()\nPHP Version => " + version +
                "\n\nServer API => FPM/FastCGI\n"
                "Loaded Configuration File => " +
                ini +
                "\n"
                "Scan this dir for additional .ini files => /x\n"
                "Additional .ini files parsed => " +
                scanned +
                "\n\nPHP API => 20230831\n\n"
                "extension_dir => " +
                extensions + " => " + extensions + "\n")
            .toUtf8();
    };
    struct Case
    {
        const char *label;
        QByteArray information; ///< empty: no PHP-FPM beside the runtime
        QByteArray ini;
        int scans;
    };
    const Case cases[] = {
        {"its own files", information(QStringLiteral("8.3.1"), fpmIni, fpmScan + QStringLiteral(",")),
         "memory_limit = 128M\n", 1},
        {"another version", information(QStringLiteral("8.3.2"), fpmIni, fpmScan), "memory_limit = -1\n", 0},
        {"another extension folder",
         information(QStringLiteral("8.3.1"), fpmIni, fpmScan, QStringLiteral("/usr/lib/php/20230831")),
         "memory_limit = -1\n", 0},
        {"none of its own",
         information(QStringLiteral("8.3.1"), QStringLiteral("(none)"), QStringLiteral("(none)")),
         "memory_limit = -1\n", 0},
        {"no PHP-FPM", {}, "memory_limit = -1\n", 0},
    };
    const QString fpm = runtime.filePath(QStringLiteral("bin/php-fpm"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(fpm);
        if (!c.information.isEmpty()) {
            test::writeFile(runtime.filePath(QStringLiteral("bin/fpm-info.txt")), c.information);
            test::writeFile(fpm, "#!/bin/sh\ncat \"$(dirname \"$0\")/fpm-info.txt\"\n", 0755);
        }
        test::TemporaryDataRoot data;
        PHPConfigurationPreparer preparer;
        const PHPConfigurationProfile profile =
            syncWait(preparer.prepare(php.path(), DataRoot(data.path()), {}));
        EXPECT_EQ(preparedFileBytes(profile.iniPath()), c.ini);
        EXPECT_EQ(entries(profile.scanDirectory()).size(), c.scans);
    }
}

TEST(PHPConfigurationPreparer, RefusesBeforeWritingAnything)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    QTemporaryDir runtime;
    QStringList scans;
    for (int index = 0; index < 129; ++index) {
        const QString path = runtime.filePath(QStringLiteral("conf.d/%1.ini").arg(index));
        test::writeFile(path, "");
        scans << path;
    }
    PHPConfigurationPreparer preparer;
    const StandInPHP tooMany(runtime.filePath(QStringLiteral("a/php")),
                             answer(nullptr, scans.join(u',').toStdString()));
    EXPECT_EQ(errorOf(preparer.prepare(tooMany.path(), root, {})),
              QStringLiteral("This PHP runtime has more than 128 scanned configuration files."));
    scans.removeLast();
    const StandInPHP most(runtime.filePath(QStringLiteral("b/php")),
                          answer(nullptr, scans.join(u',').toStdString()));
    EXPECT_FALSE(QDir(root.file(QStringLiteral("php"))).exists());
    EXPECT_EQ(entries(syncWait(preparer.prepare(most.path(), root, {})).scanDirectory()).size(), 128);

    const StandInPHP dynamic(runtime.filePath(QStringLiteral("c/php")),
                             answer(runtime.filePath(QStringLiteral("dynamic.ini")).toStdString(), nullptr));
    test::writeFile(runtime.filePath(QStringLiteral("dynamic.ini")), "extension=${EXT}\n");
    EXPECT_TRUE(errorOf(preparer.prepare(dynamic.path(), root, {}))
                    .startsWith(QStringLiteral("A PHP extension uses an unsupported dynamic path.")));

    QTemporaryDir colon;
    const DataRoot colonRoot(colon.filePath(QStringLiteral("a:b")));
    EXPECT_EQ(
        errorOf(preparer.prepare(most.path(), colonRoot, {})),
        QStringLiteral("PHP configuration scan paths cannot contain a colon. Choose a KIV storage folder "
                       "without a colon in its path."));
    EXPECT_FALSE(QDir(colonRoot.path()).exists());
    // Neither failure left a staging folder.
    EXPECT_EQ(entries(root.phpConfigurations()).size(), 1);
}

TEST(PHPConfigurationPreparer, LeavesNothingWhenCancelledDuringTheProbe)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    QTemporaryDir runtime;
    const StandInPHP slow(runtime.filePath(QStringLiteral("bin/php")), answer(nullptr, nullptr), "sleep 5\n");
    PHPConfigurationPreparer preparer;
    const CancellationToken cancel;
    const test::TriggerWhen cancelOnceProbing([&slow] { return slow.runs() > 0; },
                                              [cancel] { cancel.cancel(); });
    EXPECT_THROW(syncWait(preparer.prepare(slow.path(), root, {}, cancel)), CancellationError);
    EXPECT_TRUE(cancelOnceProbing.fired());
    EXPECT_TRUE(entries(root.phpConfigurations()).isEmpty());
}

TEST(PHPConfigurationPreparer, TwoPreparationsAtOnceMakeOneProfile)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    QTemporaryDir runtime;
    const StandInPHP php(runtime.filePath(QStringLiteral("bin/php")), answer(nullptr, nullptr),
                         "sleep 0.2\n");
    const QString link = runtime.filePath(QStringLiteral("php-link"));
    ASSERT_TRUE(QFile::link(php.path(), link));
    PHPConfigurationPreparer preparer;
    const auto both =
        [](PHPConfigurationPreparer &preparer, QString a, QString b,
           DataRoot root) -> QCoro::Task<std::pair<PHPConfigurationProfile, PHPConfigurationProfile>> {
        QCoro::Task<PHPConfigurationProfile> first = preparer.prepare(a, root, {});
        QCoro::Task<PHPConfigurationProfile> second = preparer.prepare(b, root, {});
        PHPConfigurationProfile one = co_await std::move(first);
        PHPConfigurationProfile two = co_await std::move(second);
        co_return std::pair{one, two};
    };
    const auto [one, two] = syncWait(both(preparer, php.path(), link, root));
    EXPECT_EQ(one, two);
    EXPECT_EQ(entries(root.phpConfigurations()).size(), 1);
}

TEST(PHPConfigurationPreparer, RealPHPLoadsItsProfileWithTheSameModules)
{
    test::TemporaryDataRoot data;
    const DataRoot root(data.path());
    const PHPConfigurationProfile profile = syncWait(PHPConfiguration::prepare(debianPHP, root, {}));

    const auto run = [](const QStringList &arguments, const EnvironmentMap &environment) {
        QProcess php;
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.remove(QStringLiteral("PHPRC"));
        variables.remove(QStringLiteral("PHP_INI_SCAN_DIR"));
        for (const auto &[name, value] : environment) {
            variables.insert(name, value);
        }
        php.setProcessEnvironment(variables);
        php.start(debianPHP, arguments);
        EXPECT_TRUE(php.waitForFinished(20'000));
        EXPECT_EQ(php.readAllStandardError(), QByteArray());
        return QString::fromUtf8(php.readAllStandardOutput());
    };
    EXPECT_EQ(
        run({QStringLiteral("-r"), QStringLiteral("echo php_ini_loaded_file();")}, profile.environment()),
        profile.iniPath());
    // Xdebug is the one module the profile keeps switched off: it is set up per site.
    const auto withoutXdebug = [](const QString &modules) {
        QStringList lines = modules.split(u'\n');
        lines.removeIf([](const QString &line) {
            return line.compare(QLatin1String("xdebug"), Qt::CaseInsensitive) == 0;
        });
        return lines;
    };
    const QString withProfile = run({QStringLiteral("-m")}, profile.environment());
    EXPECT_FALSE(withProfile.contains(QStringLiteral("Xdebug")));
    EXPECT_EQ(withoutXdebug(withProfile), withoutXdebug(run({QStringLiteral("-m")}, {})));
    // The profile starts from Debian's PHP-FPM settings, which sites run with, not the command
    // line's unlimited memory.
    EXPECT_EQ(
        run({QStringLiteral("-r"), QStringLiteral("echo ini_get('memory_limit');")}, profile.environment()),
        QStringLiteral("128M"));
}

} // namespace
} // namespace kiv
