#include "core/phpbuild/PHPSourcePatches.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QByteArray banner = "\"Copyright (c) The PHP Group\\n%s\"";
const QByteArray patchedBanner = "\"Copyright (c) The PHP Group\\nBuilt by \" PHP_BUILD_PROVIDER \"\\n%s\"";

void write(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

using test::failure;

TEST(PHPSourcePatches, BuildProviderBannerPatchByVersionAndUpstreamText)
{
    struct Case
    {
        const char *label;
        const char *version;
        QByteArray cli;
        QByteArray fpm;
        QString message; ///< empty: passes
        bool changes;
    };
    const QString cliChanged =
        QStringLiteral("PHP's sapi/cli/php_cli.c version banner changed. Review the KIV "
                       "build-provider patch before releasing this version.");
    const QString fpmChanged =
        QStringLiteral("PHP's sapi/fpm/fpm/fpm_main.c version banner changed. Review the "
                       "KIV build-provider patch before releasing this version.");
    const Case cases[] = {
        {"8.2 upstream", "8.2.32", banner, banner + "x" + banner, {}, true},
        {"8.3 upstream", "8.3.1", banner, banner + banner, {}, true},
        {"8.4 untouched", "8.4.12", banner, banner, {}, false},
        {"8.6 untouched", "8.6.0alpha1", banner, banner, {}, false},
        {"already patched", "8.2.32", patchedBanner, banner + banner, cliChanged, false},
        {"fpm has one banner", "8.3.1", banner, banner, fpmChanged, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir tree;
        const QString cli = tree.filePath(QStringLiteral("sapi/cli/php_cli.c"));
        const QString fpm = tree.filePath(QStringLiteral("sapi/fpm/fpm/fpm_main.c"));
        write(cli, c.cli);
        write(fpm, c.fpm);
        EXPECT_EQ(failure([&] {
                      PHPSourcePatches::patchLegacyBuildProvider(QString::fromLatin1(c.version), tree.path());
                  }),
                  c.message);
        if (c.changes) {
            EXPECT_EQ(read(cli), patchedBanner);
            EXPECT_EQ(read(fpm).count(patchedBanner), 2);
        } else {
            EXPECT_EQ(read(cli), c.cli) << "nothing is written unless both files pass";
            EXPECT_EQ(read(fpm), c.fpm);
        }
    }
}

PHPReleaseRecipe::PECLSource row(const char *name, const char *version)
{
    return {.name = QString::fromLatin1(name), .version = QString::fromLatin1(version)};
}

TEST(PHPSourcePatches, ParityPatchesProveTheirUpstreamText)
{
    QTemporaryDir tree;
    const QString imagick = tree.filePath(QStringLiteral("ext/imagick/php_imagick.h"));
    const QString sqlsrv = tree.filePath(QStringLiteral("ext/sqlsrv/config.m4"));
    const QString pdoSqlsrv = tree.filePath(QStringLiteral("ext/pdo_sqlsrv/config.m4"));
    const QString imap = tree.filePath(QStringLiteral("ext/imap/config.m4"));
    write(imagick, "#define PHP_IMAGICK_VERSION \"@PACKAGE_VERSION@\"");
    write(sqlsrv, "PHP_ADD_LIBRARY(stdc++, 1, SQLSRV_SHARED_LIBADD)");
    write(pdoSqlsrv, "PHP_ADD_LIBRARY(stdc++, 1, X)\nPHP_ADD_LIBRARY(stdc++, 1, Y)");
    write(imap, "TST_LIBS=\"$DLIBS $IMAP_SHARED_LIBADD\"");
    const std::vector<PHPReleaseRecipe::PECLSource> rows{row("imagick", "3.8.1"), row("sqlsrv", "5.13.3"),
                                                         row("imap", "1.0.3"), row("pdo_sqlsrv", "5.13.3")};

    // An 8.6 preview offers none of these extensions, so not one file is read.
    EXPECT_EQ(failure([&] {
                  PHPSourcePatches::patchParityExtensions(tree.filePath(QStringLiteral("missing")),
                                                          QStringLiteral("8.6.0beta1"), rows);
              }),
              QString());

    EXPECT_EQ(failure([&] {
                  PHPSourcePatches::patchParityExtensions(tree.path(), QStringLiteral("8.4.12"), rows);
              }),
              QStringLiteral(
                  "Review pdo_sqlsrv's C++ runtime configuration before releasing this source version."));
    EXPECT_EQ(read(imagick), "#define PHP_IMAGICK_VERSION \"3.8.1\"")
        << "patches written before a failure stay";
    EXPECT_EQ(read(imap), "TST_LIBS=\"$DLIBS $IMAP_SHARED_LIBADD\"") << "later patches do not run";

    write(pdoSqlsrv, "PHP_ADD_LIBRARY(stdc++, 1, X)");
    write(imagick, "\"@PACKAGE_VERSION@\"");
    EXPECT_EQ(failure([&] {
                  PHPSourcePatches::patchParityExtensions(tree.path(), QStringLiteral("8.4.12"), rows);
              }),
              QString());
    EXPECT_EQ(read(imap), "TST_LIBS=\"$DLIBS $IMAP_SHARED_LIBADD -lz\"");
}

TEST(PHPSourcePatches, ImagickHeaderMayDeclareTheRowsVersionAlready)
{
    // Debian's archive is a PECL release: its header carries the version, and a comment that
    // names the placeholder without its at signs.
    const QByteArray release = "// The version is deliberately left as 'PACKAGE_VERSION' in source code.\n"
                               "#define PHP_IMAGICK_VERSION    \"3.7.0\"\n"
                               "#define PHP_IMAGICK_EXTNUM     30700\n";
    const QByteArray repository = "#define PHP_IMAGICK_VERSION    \"@PACKAGE_VERSION@\"\n";
    const QString review =
        QStringLiteral("Review Imagick's package version declaration before releasing this source version.");
    struct Case
    {
        const char *label;
        QByteArray header;
        std::vector<PHPReleaseRecipe::PECLSource> rows;
        QString message;
        QByteArray after; ///< the header afterwards
    };
    const Case cases[] = {
        {"repository form",
         repository,
         {row("imagick", "3.7.0")},
         {},
         "#define PHP_IMAGICK_VERSION    \"3.7.0\"\n"},
        {"release of the row's version", release, {row("imagick", "3.7.0")}, {}, release},
        {"release of another version", release, {row("imagick", "3.8.1")}, review, release},
        {"declared twice", release + release, {row("imagick", "3.7.0")}, review, release + release},
        {"placeholder twice",
         repository + repository,
         {row("imagick", "3.7.0")},
         review,
         repository + repository},
        {"no declaration",
         "#define PHP_IMAGICK_EXTNUM 30700\n",
         {row("imagick", "3.7.0")},
         review,
         "#define PHP_IMAGICK_EXTNUM 30700\n"},
        {"no imagick row", release, {row("apcu", "5.1.22")}, review, release},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir tree;
        const QString header = tree.filePath(QStringLiteral("ext/imagick/php_imagick.h"));
        write(header, c.header);
        write(tree.filePath(QStringLiteral("ext/imap/config.m4")), {});
        EXPECT_EQ(failure([&] {
                      PHPSourcePatches::patchParityExtensions(tree.path(), QStringLiteral("8.2.32"), c.rows);
                  }),
                  c.message);
        EXPECT_EQ(read(header), c.after);
    }
}

TEST(PHPSourcePatches, SQLServerAndIMAPPatchesFollowTheMergedRowsAndTheVersion)
{
    const QByteArray imapTest = "TST_LIBS=\"$DLIBS $IMAP_SHARED_LIBADD\"";
    const QByteArray imapPatched = "TST_LIBS=\"$DLIBS $IMAP_SHARED_LIBADD -lz\"";
    struct Case
    {
        const char *label;
        const char *version;
        std::vector<PHPReleaseRecipe::PECLSource> rows;
        bool patchesImap;
    };
    const Case cases[] = {
        // PHP's own IMAP below 8.4; no SQL Server row, so their missing config.m4 is never read.
        {"8.2 bundled imap", "8.2.32", {row("imagick", "3.7.0")}, true},
        {"8.3 bundled imap", "8.3.20", {row("imagick", "3.7.0")}, true},
        {"8.4 without the PECL row", "8.4.0", {row("imagick", "3.7.0")}, false},
        {"8.4 with the PECL row", "8.4.0RC1", {row("imagick", "3.7.0"), row("imap", "1.0.3")}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir tree;
        write(tree.filePath(QStringLiteral("ext/imagick/php_imagick.h")), "\"@PACKAGE_VERSION@\"");
        const QString imap = tree.filePath(QStringLiteral("ext/imap/config.m4"));
        write(imap, imapTest);
        EXPECT_EQ(failure([&] {
                      PHPSourcePatches::patchParityExtensions(tree.path(), QString::fromLatin1(c.version),
                                                              c.rows);
                  }),
                  QString());
        EXPECT_EQ(read(imap), c.patchesImap ? imapPatched : imapTest);
    }
}

TEST(PHPSourcePatches, IMAPLoginCallbackTakesThePasswordTheToolkitAsksFor)
{
    QTemporaryDir tree;
    const QString file = tree.filePath(QStringLiteral("ext/imap/php_imap.c"));
    const QByteArray upstream =
        "PHP_IMAP_EXPORT void mm_login(NETMBX *mb, char *user, char *pwd, long trial)\n"
        "{\n"
        "\tstrlcpy (pwd, IMAPG(imap_password), MAILTMPLEN);\n"
        "}\n";
    write(file, upstream);
    EXPECT_EQ(failure([&] { PHPSourcePatches::patchIMAPToolkitLogin(tree.path()); }), QString());
    EXPECT_EQ(read(file),
              QByteArray("PHP_IMAP_EXPORT void mm_login(NETMBX *mb, char *user, char **pwd, long trial)\n"
                         "{\n"
                         "\t*pwd = cpystr(IMAPG(imap_password));\n"
                         "}\n"));
    const QString review =
        QStringLiteral("Review PHP's IMAP login callback before releasing this source version.");
    EXPECT_EQ(failure([&] { PHPSourcePatches::patchIMAPToolkitLogin(tree.path()); }), review)
        << "a patched callback is refused";
    write(file, upstream + upstream);
    EXPECT_EQ(failure([&] { PHPSourcePatches::patchIMAPToolkitLogin(tree.path()); }), review);
    EXPECT_EQ(read(file), upstream + upstream) << "a refused file stays as it was";
}

} // namespace
} // namespace kiv
