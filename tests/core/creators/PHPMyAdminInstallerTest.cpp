#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "core/creators/PHPMyAdminInstaller.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

TEST(PHPMyAdminProjectOptions, ValidatesNameFolderTargetAndServerInOrder)
{
    QTemporaryDir parent;
    test::writeFile(parent.filePath(QStringLiteral("file")), "not a folder");
    ASSERT_TRUE(
        QFile::link(parent.filePath(QStringLiteral("gone")), parent.filePath(QStringLiteral("dangling"))));
    const QString nameError =
        QStringLiteral("Use lowercase letters, numbers and hyphens for the project name.");
    const QString folderError = QStringLiteral("Choose an existing folder for the project.");
    const QString takenError = QStringLiteral(
        "A file or folder with that name already exists. Existing projects are never replaced.");
    const QString serverError =
        QStringLiteral("Choose a local MySQL or MariaDB server with a port between 1 and 65535.");
    struct Case
    {
        const char *label;
        QString name;
        QString parent;
        QString host;
        std::int64_t port;
        QString expected;
    };
    const QString here = parent.path();
    const Case cases[] = {
        {"localhost becomes loopback", QStringLiteral("pma"), here, QStringLiteral("localhost"), 3306,
         QStringLiteral("ok")},
        {"IPv6 loopback and port 65535", QStringLiteral("pma"), here, QStringLiteral("::1"), 65535,
         QStringLiteral("ok")},
        {"port 1", QStringLiteral("pma"), here, QStringLiteral("127.0.0.1"), 1, QStringLiteral("ok")},
        {"64 characters", QString(64, u'a'), here, QStringLiteral("127.0.0.1"), 3306, nameError},
        {"trailing line break", QStringLiteral("pma\n"), here, QStringLiteral("127.0.0.1"), 3306, nameError},
        {"name before port", QStringLiteral("Pma"), here, QStringLiteral("127.0.0.1"), 0, nameError},
        {"parent is a file", QStringLiteral("pma"), parent.filePath(QStringLiteral("file")),
         QStringLiteral("127.0.0.1"), 3306, folderError},
        {"dangling link", QStringLiteral("dangling"), here, QStringLiteral("127.0.0.1"), 3306, takenError},
        {"capital LOCALHOST", QStringLiteral("pma"), here, QStringLiteral("LOCALHOST"), 3306, serverError},
        {"mapped IPv6", QStringLiteral("pma"), here, QStringLiteral("::ffff:127.0.0.1"), 3306, serverError},
        {"LAN address", QStringLiteral("pma"), here, QStringLiteral("192.168.1.2"), 3306, serverError},
        {"port 0", QStringLiteral("pma"), here, QStringLiteral("127.0.0.1"), 0, serverError},
        {"port 65536", QStringLiteral("pma"), here, QStringLiteral("127.0.0.1"), 65536, serverError},
        {"negative port", QStringLiteral("pma"), here, QStringLiteral("127.0.0.1"), -1, serverError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const PHPMyAdminProjectOptions options =
            PHPMyAdminProjectOptions::make(c.name, c.parent, c.host, c.port);
        EXPECT_EQ(test::outcome([&] { options.validate(); }), c.expected);
    }
    EXPECT_EQ(PHPMyAdminProjectOptions::make(QStringLiteral("a"), here, QStringLiteral("localhost"), 1).host,
              QStringLiteral("127.0.0.1"));
}

TEST(PHPMyAdminInstaller, ChoosesOnlyTheReleaseTheFeedNamesLatest)
{
    const QString unsupported =
        QStringLiteral("phpMyAdmin's release catalog did not contain a supported stable download.");
    struct Case
    {
        const char *label;
        QByteArray feed;
        QString expected;
    };
    const Case cases[] = {
        {"first matching entry",
         R"({"version":"5.2.2","releases":[{"version":"5.2.1","php_versions":">=7.1"},)"
         R"({"version":"5.2.2","php_versions":">=7.2.5,<8.4"},{"version":"5.2.2","php_versions":">=8"}]})",
         QStringLiteral("5.2.2 >=7.2.5,<8.4")},
        {"fixed requirement of 5.2.3",
         R"({"version":"5.2.3","releases":[{"version":"5.2.3","php_versions":">=8"}]})",
         QStringLiteral("5.2.3 >=7.2.5,<9.0")},
        {"preview", R"({"version":"6.0.0-rc1","releases":[{"version":"6.0.0-rc1","php_versions":">=8"}]})",
         unsupported},
        {"no entry", R"({"version":"5.2.2","releases":[]})", unsupported},
        {"30 characters", R"({"version":"1.1.)" + QByteArray(26, '1') + R"(","releases":[]})", unsupported},
        {"number instead of text", R"({"version":"5.2.2","releases":[{"version":"5.2.2","php_versions":8}]})",
         QStringLiteral("json error")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PHPMyAdminInstaller::Release release;
        const QString result = test::outcome([&] { release = PHPMyAdminInstaller::release(c.feed); });
        EXPECT_EQ(result == QStringLiteral("ok") ? release.version + u' ' + release.phpRequirements : result,
                  c.expected);
    }
    const PHPMyAdminInstaller::Hosts hosts;
    EXPECT_EQ(PHPMyAdminInstaller::Release{.version = QStringLiteral("5.2.3")}.download(hosts).path(),
              QStringLiteral("/phpMyAdmin/5.2.3/phpMyAdmin-5.2.3-all-languages.zip"));
}

TEST(PHPMyAdminInstaller, MatchesPHPVersionsAgainstRequirements)
{
    struct Case
    {
        const char *version;
        const char *requirements;
        bool expected;
    };
    const Case cases[] = {
        {"7.2.5", ">=7.2.5,<9.0", true},
        {"8.4.1", ">=7.2.5,<9.0", true},
        {"7.2.4", ">=7.0", false},
        {"9.0.0", ">=7.2.5,<9.0", false},
        {"8.4.0RC1", ">=7.2.5,<9.0", false},
        {"8.3.0", " >=8.1 ,\t<9 ", true},
        {"8.3.0", ">=8.1\n", false},
        {"8.3.0", ">1,>1,>1,>1,>1,>1,>1", false},
        {"8.3.0", ">=8.1,", false},
        {"8.3.0", "=>8.1", false},
        {"8.3.0", "!=8.1", false},
        {"8.3.0", ">=8.01", false},
        {"8.1.0", "=8.1", true},
        {"8.1.0", "==8.1", true},
        {"8.1.1", "==8.1", false},
        {"8.4.99", "<9", true},
        {"9.0.0", "<9", false},
        {"8.3.0", "", false},
        {"8.3", ">=7.2.5", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + c.requirements);
        EXPECT_EQ(PHPMyAdminInstaller::supportsPHP(QString::fromLatin1(c.version),
                                                   QString::fromLatin1(c.requirements)),
                  c.expected);
    }
}

TEST(PHPMyAdminInstaller, TrustsOnlyTheTwoHostsOverHTTPS)
{
    const PHPMyAdminInstaller::Hosts hosts;
    struct Case
    {
        const char *url;
        bool expected;
    };
    const Case cases[] = {
        {"https://files.phpmyadmin.net/a.zip", true},
        {"https://www.phpmyadmin.net:443/home_page/version.json", true},
        {"http://files.phpmyadmin.net/a.zip", false},
        {"https://evil.files.phpmyadmin.net/a.zip", false},
        {"https://user@files.phpmyadmin.net/a.zip", false},
        {"https://:secret@files.phpmyadmin.net/a.zip", false},
        {"https://files.phpmyadmin.net:8443/a.zip", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(PHPMyAdminInstaller::allowed(hosts, QUrl(QString::fromLatin1(c.url))), c.expected);
    }
}

TEST(PHPMyAdminInstaller, VerifiesTheArchiveAgainstItsChecksumFile)
{
    const QByteArray archive = "zip bytes";
    const QByteArray digest = QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex();
    const QString file = QStringLiteral("phpMyAdmin-5.2.3-all-languages.zip");
    const QString mismatch =
        QStringLiteral("phpMyAdmin's official archive checksum did not match. The download was discarded.");
    struct Case
    {
        const char *label;
        QByteArray checksum;
        QString expected;
    };
    const Case cases[] = {
        {"record with blanks around", "\n  " + digest + "  phpMyAdmin-5.2.3-all-languages.zip\n",
         QStringLiteral("ok")},
        {"upper-case digest", digest.toUpper() + " phpMyAdmin-5.2.3-all-languages.zip", mismatch},
        {"binary marker", digest + " *phpMyAdmin-5.2.3-all-languages.zip", mismatch},
        {"third field", digest + " phpMyAdmin-5.2.3-all-languages.zip extra", mismatch},
        {"other archive", digest + " phpMyAdmin-5.2.2-all-languages.zip", mismatch},
        {"wrong digest", QByteArray(64, 'a') + " phpMyAdmin-5.2.3-all-languages.zip", mismatch},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome([&] { PHPMyAdminInstaller::verify(archive, c.checksum, file); }), c.expected);
    }
}

TEST(PHPMyAdminInstaller, RefusesUnsafeOrOversizedArchiveListings)
{
    const QString root = QStringLiteral("phpMyAdmin-5.2.3-all-languages");
    const QString tooMany = QStringLiteral("The phpMyAdmin archive contains too many files.");
    const QString unsafe =
        QStringLiteral("The phpMyAdmin archive contains an unsafe path, link, or oversized file.");
    const auto line = [](char type, qint64 size, const QString &name) {
        return QStringLiteral("%1rw-r--r--  0 0 0 %2 Jan  1  2025 %3\n")
            .arg(QChar::fromLatin1(type))
            .arg(size)
            .arg(name);
    };
    struct Member
    {
        char type;
        qint64 size;
        QString name;
    };
    struct Case
    {
        const char *label;
        std::vector<Member> members;
        QString expected;
    };
    const QString r = root + u'/';
    const Case cases[] = {
        {"plain tree", {{'d', 0, r}, {'-', 10, r + QStringLiteral("index.php")}}, QStringLiteral("ok")},
        {"outside the root", {{'-', 1, QStringLiteral("other/index.php")}}, unsafe},
        {"absolute", {{'-', 1, u'/' + r + QStringLiteral("a")}}, unsafe},
        {"parent component", {{'-', 1, r + QStringLiteral("../evil.php")}}, unsafe},
        {"dot component", {{'-', 1, r + QStringLiteral("./a")}}, unsafe},
        {"doubled slash", {{'-', 1, r + QStringLiteral("a//b")}}, unsafe},
        {"backslash", {{'-', 1, r + QStringLiteral("a\\b")}}, unsafe},
        {"tab", {{'-', 1, r + QStringLiteral("a\tb")}}, unsafe},
        {"duplicate", {{'d', 0, r + QStringLiteral("a/")}, {'d', 0, r + QStringLiteral("a")}}, unsafe},
        {"link", {{'l', 0, r + QStringLiteral("a")}}, unsafe},
        {"total too large",
         {{'-', 200'000'000, r + QStringLiteral("a")}, {'-', 56'000'001, r + QStringLiteral("b")}},
         unsafe},
        {"exactly the largest total",
         {{'-', 200'000'000, r + QStringLiteral("a")}, {'-', 56'000'000, r + QStringLiteral("b")}},
         QStringLiteral("ok")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QString names;
        QString details;
        for (const Member &member : c.members) {
            names += member.name + u'\n';
            details += line(member.type, member.size, member.name);
        }
        EXPECT_EQ(test::outcome([&] { PHPMyAdminInstaller::validateArchive(names, details, root); }),
                  c.expected);
    }
    EXPECT_EQ(test::outcome([&] { PHPMyAdminInstaller::validateArchive(QString(), QString(), root); }),
              tooMany);
    EXPECT_EQ(test::outcome(
                  [&] { PHPMyAdminInstaller::validateArchive(r + QStringLiteral("a\n"), QString(), root); }),
              tooMany);
    // A short detail line counts as unsafe, not as a crash.
    EXPECT_EQ(test::outcome(
                  [&] { PHPMyAdminInstaller::validateArchive(r + u'\n', QStringLiteral("d 1 2\n"), root); }),
              unsafe);
}

TEST(PHPMyAdminInstaller, WritesAConfigurationPHPReadsBackForTheChosenServer)
{
    QTemporaryDir parent;
    const PHPMyAdminProjectOptions options = PHPMyAdminProjectOptions::make(
        QStringLiteral("pma"), parent.path(), QStringLiteral("localhost"), 3307);
    const QByteArray secret(32, '\x7f');
    const QString temporary = parent.filePath(QStringLiteral("tmp's \"folder\""));
    const QString text = PHPMyAdminInstaller::configuration(options, secret, temporary);
    EXPECT_TRUE(text.startsWith(QStringLiteral("<?php\n// Created by KIV")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("unset($kiv);\n")));
    EXPECT_FALSE(text.contains(temporary)); // user text never enters PHP source

    const QString file = parent.filePath(QStringLiteral("config.inc.php"));
    test::writeFile(file, text.toUtf8());
    QProcess php;
    php.start(QStringLiteral("/usr/bin/php8.2"),
              {QStringLiteral("-r"),
               QStringLiteral("$cfg = []; require $argv[1]; echo json_encode([$cfg, isset($kiv)]);"), file});
    ASSERT_TRUE(php.waitForFinished(30'000));
    const nlohmann::json result = nlohmann::json::parse(php.readAllStandardOutput().toStdString());
    const nlohmann::json &server = result[0]["Servers"]["1"];
    EXPECT_EQ(server["host"], "127.0.0.1");
    EXPECT_EQ(server["port"], "3307");
    EXPECT_EQ(server["auth_type"], "cookie");
    EXPECT_EQ(server["AllowNoPassword"], true);
    EXPECT_EQ(result[0]["TempDir"], temporary.toStdString());
    EXPECT_EQ(result[0]["blowfish_secret"].get<std::string>().size(), 32u);
    EXPECT_EQ(result[1], false);

    EXPECT_EQ(
        test::outcome([&] { PHPMyAdminInstaller::configuration(options, QByteArray(31, 'x'), temporary); }),
        QStringLiteral("The phpMyAdmin configuration could not be created."));
}

/// Zips `member` (a path inside `folder`) with the archive tool, renaming it as `rename` says.
QString zip(const QString &folder, const QString &name, const QString &member, const QString &rename)
{
    const QString archive = folder + u'/' + name;
    QProcess tool;
    tool.setWorkingDirectory(folder);
    tool.start(QStringLiteral("/usr/bin/bsdtar"),
               {QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-P"), QStringLiteral("-s"),
                rename, QStringLiteral("-cf"), archive, member});
    tool.waitForFinished(30'000);
    return archive;
}

TEST(PHPMyAdminInstaller, UnpacksOnlyArchivesWhoseListingsPass)
{
    QTemporaryDir sources;
    QTemporaryDir work;
    const QString root = QStringLiteral("phpMyAdmin-5.2.3-all-languages");
    test::writeFile(sources.filePath(root + QStringLiteral("/index.php")), "<?php echo 'ok';");
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/passwd"), sources.filePath(QStringLiteral("link"))));
    const QString good = zip(sources.path(), QStringLiteral("good.zip"), root, QStringLiteral(",^,,"));
    const QString escaping =
        zip(sources.path(), QStringLiteral("escaping.zip"), root + QStringLiteral("/index.php"),
            QStringLiteral(",^.*$,") + root + QStringLiteral("/../evil.php,"));
    const QString linked = zip(sources.path(), QStringLiteral("linked.zip"), QStringLiteral("link"),
                               QStringLiteral(",^,") + root + QStringLiteral("/,"));
    const QString unsafe =
        QStringLiteral("The phpMyAdmin archive contains an unsafe path, link, or oversized file.");
    for (const QString &archive : {escaping, linked}) {
        SCOPED_TRACE(archive.toStdString());
        EXPECT_EQ(test::awaitOutcome(PHPMyAdminInstaller::unpack(archive, work.path(), root)), unsafe);
        EXPECT_TRUE(QDir(work.path()).isEmpty());
        EXPECT_FALSE(QFile::exists(QFileInfo(work.path()).path() + QStringLiteral("/evil.php")));
    }
    {
        // A download cut short inside a member: one sentence, not the archive tool's words.
        QTemporaryDir large;
        QByteArray noise(20'000, '\0');
        QRandomGenerator(59).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        test::writeFile(large.filePath(root + QStringLiteral("/noise.bin")), noise);
        QFile whole(zip(large.path(), QStringLiteral("large.zip"), root, QStringLiteral(",^,,")));
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        const QString truncated = sources.filePath(QStringLiteral("truncated.zip"));
        test::writeFile(truncated, whole.read(whole.size() / 2));
        EXPECT_EQ(test::awaitOutcome(PHPMyAdminInstaller::unpack(truncated, work.path(), root)),
                  QStringLiteral("The phpMyAdmin archive is damaged or incomplete."));
        EXPECT_TRUE(QDir(work.path()).isEmpty());
    }
    test::awaitWithin(PHPMyAdminInstaller::unpack(good, work.path(), root));
    QFile index(work.filePath(root + QStringLiteral("/index.php")));
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    EXPECT_EQ(index.readAll(), QByteArray("<?php echo 'ok';"));
}

TEST(PHPMyAdminInstaller, UnpackedFilesAndFoldersAreNeverWritableByOthersWhateverTheUmask)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    QTemporaryDir sources;
    QTemporaryDir work;
    const QString root = QStringLiteral("phpMyAdmin-5.2.3-all-languages");
    const QString index = sources.filePath(root + QStringLiteral("/libraries/index.php"));
    test::writeFile(index, "<?php");
    for (const QString &path :
         {index, sources.filePath(root + QStringLiteral("/libraries")), sources.filePath(root)}) {
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), path == index ? 0666 : 0777), 0);
    }
    const QString archive = zip(sources.path(), QStringLiteral("open.zip"), root, QStringLiteral(",^,,"));
    const mode_t previous = ::umask(0);
    test::awaitWithin(PHPMyAdminInstaller::unpack(archive, work.path(), root));
    ::umask(previous);
    for (const QString &relative :
         {root, root + QStringLiteral("/libraries"), root + QStringLiteral("/libraries/index.php")}) {
        SCOPED_TRACE(relative.toStdString());
        struct stat status = {};
        ASSERT_EQ(::stat(QFile::encodeName(work.filePath(relative)).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 022, 0u);
    }
}

} // namespace
} // namespace kiv
