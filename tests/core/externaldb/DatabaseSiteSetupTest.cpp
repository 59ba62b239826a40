#include "core/externaldb/sitesetup/DatabaseSiteSetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/sitesetup/DatabaseEnvironmentDocument.h"
#include "core/externaldb/sitesetup/DatabaseWordPressDocument.h"
#include "core/foundation/KIVError.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString password = uR"(a'b"c:d\e)"_s;
const QString changedAfterReview =
    u"The site's configuration changed after review. Nothing was replaced; review the connection changes again."_s;

void write(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    if (permissions) {
        file.setPermissions(permissions);
    }
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString &path)
{
    struct stat status = {};
    ::lstat(QFile::encodeName(path).constData(), &status);
    return status.st_mode & 07777;
}

ExternalDatabaseConnection connection(ServiceKind kind, QString host = u"localhost"_s,
                                      std::optional<QString> socket = std::nullopt)
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), u"Local"_s, kind, std::move(host), 3307,
                                            std::move(socket), u"shop"_s, std::nullopt, u"Local"_s);
}

/// A Laravel-style site whose `.env` has Windows line ends, a comment, an exported host with a
/// trailing comment and a database URL that would override the settings.
class LaravelSite : public ::testing::Test
{
protected:
    void SetUp() override
    {
        write(site() + u"/artisan"_s, "#!/usr/bin/env php\n");
        write(env(),
              "APP_NAME=Shop\r\n# database\r\nDB_CONNECTION=sqlite\r\nexport DB_HOST=old # note\r\n"
              "DB_PASSWORD=secret\r\nDB_URL=\r\nAPP_KEY=\"base64:abc\"\r\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    QString site() const { return m_folder.filePath(u"site"_s); }
    QString env() const { return site() + u"/.env"_s; }
    QString backups() const { return m_folder.filePath(u"backups"_s); }

    QTemporaryDir m_folder;
};

TEST_F(LaravelSite, ReviewsEveryWrittenSettingWithSecretsMasked)
{
    const DatabaseSiteSetupReview review =
        DatabaseSiteSetup::review(site(), connection(ServiceKind::mariaDB), u"shop"_s, password);
    const QString masked(8, QChar(0x2022));
    const std::vector<DatabaseSiteSetupChange> expected = {
        {u"DB_CONNECTION"_s, u"sqlite"_s, u"mysql"_s}, {u"DB_DATABASE"_s, u"Not set"_s, u"shop"_s},
        {u"DB_HOST"_s, u"old"_s, u"127.0.0.1"_s},      {u"DB_PASSWORD"_s, masked, masked},
        {u"DB_PORT"_s, u"Not set"_s, u"3307"_s},       {u"DB_URL"_s, u"Cleared"_s, u"Cleared"_s},
        {u"DB_USERNAME"_s, u"Not set"_s, u"shop"_s},
    };
    EXPECT_EQ(review.changes, expected);
    EXPECT_EQ(review.warnings,
              QStringList{u"DB_URL will be cleared so it cannot override these connection settings."_s});
    EXPECT_EQ(review.description(), u"DatabaseSiteSetupReview(.env, 7 reviewed settings)"_s);
    EXPECT_FALSE(review.description().contains(password));
}

TEST_F(LaravelSite, AppliesWithLineEndsKeptAndAPrivateBackupOutsideTheSite)
{
    const QByteArray original = contents(env());
    const DatabaseSiteSetupReview review =
        DatabaseSiteSetup::review(site(), connection(ServiceKind::mariaDB), u"shop"_s, password);
    const QString backup = DatabaseSiteSetup::apply(review, backups());

    EXPECT_EQ(contents(env()),
              QByteArray("APP_NAME=Shop\r\n# database\r\nDB_CONNECTION=\"mysql\"\r\nDB_HOST=\"127.0.0.1\"\r\n"
                         "DB_PASSWORD=\"a'b\\\"c:d\\\\e\"\r\nDB_URL=\"\"\r\nAPP_KEY=\"base64:abc\"\r\n"
                         "DB_DATABASE=\"shop\"\r\nDB_PORT=\"3307\"\r\nDB_USERNAME=\"shop\"\r\n"));
    // As root the group bits show the one account let read it besides (its entry's mask): the
    // account the project's PHP runs as.
    EXPECT_EQ(modeOf(env()), ::geteuid() == 0 ? 0640u : 0600u);
    EXPECT_EQ(contents(backup), original);
    EXPECT_EQ(modeOf(backup), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(backup).absolutePath()), 0700u);
    EXPECT_TRUE(QFileInfo(backup).absolutePath().startsWith(backups() + u"/site-database-"_s));
    EXPECT_EQ(QDir(site()).entryList(QDir::Hidden | QDir::Files), (QStringList{u".env"_s, u"artisan"_s}));

    // The review is spent: the file it describes is gone.
    EXPECT_EQ(test::outcome([&] { DatabaseSiteSetup::apply(review, backups()); }), changedAfterReview);
}

TEST_F(LaravelSite, RefusesAFileTouchedAfterReviewAndWritesNothing)
{
    const QByteArray original = contents(env());
    const DatabaseSiteSetupReview review =
        DatabaseSiteSetup::review(site(), connection(ServiceKind::mariaDB), u"shop"_s, password);
    const timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(env()).constData(), times, 0), 0);

    EXPECT_EQ(test::outcome([&] { DatabaseSiteSetup::apply(review, backups()); }), changedAfterReview);
    EXPECT_EQ(contents(env()), original);
    EXPECT_FALSE(QFileInfo::exists(backups()) && !QDir(backups()).isEmpty());
}

TEST_F(LaravelSite, RefusesBackupsInsideTheSiteAndUnsafeInput)
{
    const DatabaseSiteSetupReview review =
        DatabaseSiteSetup::review(site(), connection(ServiceKind::mariaDB), u"shop"_s, password);
    EXPECT_EQ(test::outcome([&] { DatabaseSiteSetup::apply(review, site() + u"/storage/backups"_s); }),
              u"Configuration backups must be stored outside the site folder."_s);
    EXPECT_EQ(test::outcome([&] {
                  DatabaseSiteSetup::review(site(), connection(ServiceKind::mariaDB), u"shop"_s, u"a\nb"_s);
              }),
              u"The database password must be a single line of at most 4 KB."_s);
    QFile::remove(env());
    ASSERT_TRUE(QFile::link(m_folder.filePath(u"elsewhere"_s), env()));
    EXPECT_EQ(test::outcome([&] {
                  DatabaseSiteSetup::review(site(), connection(ServiceKind::mariaDB), u"shop"_s, password);
              }),
              u"The site's .env must already exist as a readable regular file, not a symbolic link."_s);
}

TEST(DatabaseSiteSetup, WritesSocketSettingsPerEngine)
{
    QTemporaryDir folder;
    write(folder.filePath(u"artisan"_s), "");
    write(folder.filePath(u".env"_s), "DB_SOCKET=/old.sock\n");
    const auto value = [](const DatabaseSiteSetupReview &review, const QString &key) {
        for (const DatabaseSiteSetupChange &change : review.changes) {
            if (change.key == key) {
                return change.newValue;
            }
        }
        return u"absent"_s;
    };
    const DatabaseSiteSetupReview mysql = DatabaseSiteSetup::review(
        folder.path(), connection(ServiceKind::mysql, u"::1"_s, u"/run/mysqld.sock"_s), u"shop"_s, QString());
    EXPECT_EQ(value(mysql, u"DB_HOST"_s), u"localhost"_s);
    EXPECT_EQ(value(mysql, u"DB_SOCKET"_s), u"/run/mysqld.sock"_s);
    EXPECT_EQ(value(mysql, u"DB_PASSWORD"_s), u"Empty"_s);
    auto postgres = connection(ServiceKind::postgresql, u"::1"_s, u"/run/postgresql"_s);
    const DatabaseSiteSetupReview pg =
        DatabaseSiteSetup::review(folder.path(), postgres, u"shop"_s, password);
    EXPECT_EQ(value(pg, u"DB_HOST"_s), u"/run/postgresql"_s);
    EXPECT_EQ(value(pg, u"DB_SOCKET"_s), u"Empty"_s);
    EXPECT_EQ(value(pg, u"DB_CONNECTION"_s), u"pgsql"_s);
}

TEST(DatabaseSiteSetup, RewritesOnlyTheFourWordPressLiterals)
{
    QTemporaryDir folder;
    write(folder.filePath(u"artisan"_s), "");
    const QByteArray config =
        "<!-- define('DB_NAME', 'html') -->\r\n<?php\r\n// define('DB_NAME', 'old');\r\n"
        "/* define('DB_HOST', 'x'); */\r\n$config->define('DB_NAME', 'method');\r\n"
        "define( 'DB_NAME',\r\n 'wordpress' );\r\ndefine('DB_USER', \"root\");\r\n"
        "define('DB_PASSWORD', 'it\\'s');\r\ndefine('DB_HOST', 'localhost');\r\n"
        "$table_prefix = 'wp_';\r\n";
    write(folder.filePath(u"wp-config.php"_s), config);
    write(folder.filePath(u"wp-content/db.php"_s), "<?php");
    const DatabaseSiteSetupReview review = DatabaseSiteSetup::review(
        folder.path(), connection(ServiceKind::mariaDB, u"::1"_s), u"blog"_s, password);
    EXPECT_EQ(review.changes.front(),
              (DatabaseSiteSetupChange{u"DB_HOST"_s, u"localhost"_s, u"[::1]:3307"_s}));
    EXPECT_EQ(review.warnings.size(), 1);
    const QString written = QString::fromUtf8(review.replacement);
    EXPECT_TRUE(written.contains(uR"(define('DB_PASSWORD', 'a\'b"c:d\\e');)"_s));
    EXPECT_TRUE(written.contains(u"define('DB_USER', 'shop');"_s));
    EXPECT_TRUE(written.contains(u"// define('DB_NAME', 'old');\r\n"_s));
    EXPECT_EQ(DatabaseWordPressDocument(written).values.at(u"DB_PASSWORD"_s), password);

    EXPECT_EQ(
        test::outcome([&] {
            DatabaseSiteSetup::review(folder.path(), connection(ServiceKind::postgresql), u"blog"_s,
                                      password);
        }),
        u"WordPress uses MySQL or MariaDB. PostgreSQL sites with a custom database plugin must be configured "
        u"manually."_s);
}

TEST(DatabaseWordPressDocument, RefusesWhatItCannotChangeSafely)
{
    const QString defines = u"define('DB_USER', 'u'); define('DB_PASSWORD', 'p'); define('DB_HOST', 'h');"_s;
    struct Case
    {
        const char *label;
        QString text;
        QString outcome;
    };
    const QString calculated =
        u"DB_NAME is calculated by PHP. KIV only changes literal WordPress settings; configure this value manually."_s;
    const QString missing =
        u"WordPress must define DB_NAME, DB_USER, DB_PASSWORD, and DB_HOST with literal strings "
        u"before KIV can update them safely."_s;
    const QString shortTag =
        u"This WordPress configuration uses a PHP open tag whose meaning depends on PHP\u2019s "
        u"settings. Configure its database settings manually."_s;
    const Case cases[] = {
        {"function call", u"<?php define('DB_NAME', getenv('X')); "_s + defines, calculated},
        {"interpolation", u"<?php define('DB_NAME', \"db$x\"); "_s + defines, calculated},
        {"third argument", u"<?php define('DB_NAME', 'a', true); "_s + defines, calculated},
        {"twice", u"<?php define('DB_NAME', 'a'); define('DB_NAME', 'b'); "_s + defines,
         u"The WordPress configuration defines DB_NAME more than once. Resolve the duplicate before changing "
         u"its "
         u"database."_s},
        {"missing one", u"<?php "_s + defines,
         u"WordPress must define DB_NAME, DB_USER, DB_PASSWORD, and DB_HOST with literal strings before KIV "
         u"can "
         u"update them safely."_s},
        {"namespace", u"<?php namespace App; define('DB_NAME', 'a'); "_s + defines,
         u"This WordPress configuration uses a PHP namespace. Configure its database settings manually."_s},
        {"heredoc", u"<?php $x = <<<EOT\nx\nEOT;"_s,
         u"This WordPress configuration uses advanced PHP strings. Configure its database settings manually."_s},
        {"open comment", u"<?php /*/ define('DB_NAME', 'a'); "_s + defines,
         u"The WordPress configuration has an unfinished comment."_s},
        {"open string", u"<?php define('DB_NAME', 'a"_s,
         u"The WordPress configuration has an unfinished quoted string."_s},
        {"plain", u"<?php \\define('DB_NAME', 'a'); "_s + defines, u"ok"_s},
        {"open tag in capitals", u"<?PHP\ndefine('DB_NAME', 'a'); "_s + defines, u"ok"_s},
        // A line comment ends at a closing tag: the defines after it are page text PHP prints.
        {"closing tag in a line comment", u"<?php // ?>\ndefine('DB_NAME', 'a'); "_s + defines, missing},
        {"closing tag in a hash comment", u"<?php # ?>\ndefine('DB_NAME', 'a'); <?php "_s + defines, missing},
        {"closing tag in a block comment", u"<?php /* ?> */ define('DB_NAME', 'a'); "_s + defines, u"ok"_s},
        {"a tag only short tags open", u"<?phpX define('DB_NAME', 'a'); "_s + defines, shortTag},
        {"short open tag", u"<? define('DB_NAME', 'a'); "_s + defines, shortTag},
        {"attribute", u"<?php #[Attr] define('DB_NAME', 'a'); "_s + defines,
         u"This WordPress configuration uses PHP attributes. Configure its database settings manually."_s},
        // PHP reads nothing after it, whatever follows.
        {"after __halt_compiler", u"<?php "_s + defines + u" __HALT_COMPILER(); define('DB_NAME', 'a');"_s,
         missing},
        {"escape PHP refuses", u"<?php define('DB_NAME', \"\\u{110000}\"); "_s + defines, calculated},
        {"bytes that are not UTF-8", u"<?php define('DB_NAME', \"a\\xff\"); "_s + defines, calculated},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome([&] { DatabaseWordPressDocument document(c.text); }), c.outcome);
    }
}

TEST(DatabaseWordPressDocument, DecodesQuotedStringsAsPHPDoes)
{
    struct Case
    {
        const char *label;
        QString literal;
        QString value;
    };
    const Case cases[] = {
        {"double-quoted escapes", uR"("a\x41\u{42}\t\n\\\$\"")"_s, u"aAB\t\n\\$\""_s},
        {"octal, with the overflow PHP wraps", uR"("\101\60\400")"_s, u"A0\0"_s},
        {"bytes that make one character", uR"("caf\xC3\xA9 \u{1F600}")"_s, u"caf\u00e9 \U0001F600"_s},
        {"unknown escapes stay", uR"("\q\x\u\')"_s + u'"', uR"(\q\x\u\')"_s},
        {"single quotes know two escapes", uR"('it\'s \\ \n')"_s, uR"(it's \ \n)"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString text =
            u"<?php define('DB_NAME', "_s + c.literal +
            u"); define('DB_USER', 'u'); define('DB_PASSWORD', 'p'); define('DB_HOST', 'h');"_s;
        QString value;
        EXPECT_EQ(test::outcome([&] { value = DatabaseWordPressDocument(text).values.at(u"DB_NAME"_s); }),
                  u"ok"_s);
        EXPECT_EQ(value, c.value);
    }
}

TEST(DatabaseSiteSetup, RefusesAFileEndingInsideACharacter)
{
    QTemporaryDir folder;
    write(folder.filePath(u"wp-config.php"_s), "<?php define('DB_NAME', 'caf\xc3");
    EXPECT_EQ(test::outcome([&] {
                  DatabaseSiteSetup::review(folder.path(), connection(ServiceKind::mariaDB), u"blog"_s,
                                            password);
              }),
              u"The site's database configuration must use UTF-8. The original file was preserved."_s);
}

TEST(DatabaseEnvironmentDocument, EscapesValuesAndRefusesMultilineReplacements)
{
    EXPECT_EQ(DatabaseEnvironmentDocument::escape(u"null"_s), uR"(\"null\")"_s);
    EXPECT_EQ(DatabaseEnvironmentDocument::escape(u"'quoted'"_s), uR"(\"'quoted'\")"_s);
    EXPECT_EQ(DatabaseEnvironmentDocument::escape(u"app$1"_s), uR"(app\$1)"_s);
    EXPECT_EQ(DatabaseEnvironmentDocument::escape(u"a\\b"_s), uR"(a\\b)"_s);

    const DatabaseEnvironmentDocument document(u"DB_PASSWORD=\"one\ntwo\nthree\"\nOTHER=\"x\ny\"\nA=1"_s);
    EXPECT_EQ(test::outcome([&] {
                  document.replacing({{u"DB_PASSWORD"_s, u"p"_s}});
              }),
              u"DB_PASSWORD has a multiline value. Configure it manually; KIV left the file untouched."_s);
    EXPECT_EQ(
        document.replacing({{u"DB_URL"_s, u""_s}, {u"DB_SOCKET"_s, u""_s}}),
        QByteArray("DB_PASSWORD=\"one\ntwo\nthree\"\nOTHER=\"x\ny\"\nA=1\nDB_SOCKET=\"\"\nDB_URL=\"\"\n"));
}

TEST(DatabaseEnvironmentDocument, ReplacesKeysBehindAnyLineEndInsteadOfAddingThemTwice)
{
    // A carriage-return file with one line ended by a lone line feed and a last one by a lone
    // carriage return: both keys are found and replaced in place.
    const DatabaseEnvironmentDocument document(u"APP=1\r\nDB_PASSWORD=old\nDB_HOST=a\r\nDB_PORT=1\r"_s);
    EXPECT_EQ(
        document.replacing(
            {{u"DB_PASSWORD"_s, u"new"_s}, {u"DB_PORT"_s, u"3306"_s}, {u"DB_USERNAME"_s, u"u"_s}}),
        QByteArray("APP=1\r\nDB_PASSWORD=\"new\"\nDB_HOST=a\r\nDB_PORT=\"3306\"\rDB_USERNAME=\"u\"\r\n"));
}

} // namespace
} // namespace kiv
