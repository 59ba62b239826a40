#include "core/phpbuild/PHPSourcePatches.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"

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

QString failure(const std::function<void()> &step)
{
    try {
        step();
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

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

    // An 8.6 preview offers none of these extensions, so not one file is read.
    EXPECT_EQ(failure([&] {
                  PHPSourcePatches::patchParityExtensions(tree.filePath(QStringLiteral("missing")),
                                                          QStringLiteral("8.6.0beta1"),
                                                          QStringLiteral("3.8.1"));
              }),
              QString());

    EXPECT_EQ(failure([&] {
                  PHPSourcePatches::patchParityExtensions(tree.path(), QStringLiteral("8.4.12"),
                                                          QStringLiteral("3.8.1"));
              }),
              QStringLiteral(
                  "Review pdo_sqlsrv's C++ runtime configuration before releasing this source version."));
    EXPECT_EQ(read(imagick), "#define PHP_IMAGICK_VERSION \"3.8.1\"")
        << "patches written before a failure stay";
    EXPECT_EQ(read(imap), "TST_LIBS=\"$DLIBS $IMAP_SHARED_LIBADD\"") << "later patches do not run";

    write(pdoSqlsrv, "PHP_ADD_LIBRARY(stdc++, 1, X)");
    EXPECT_EQ(
        failure([&] {
            PHPSourcePatches::patchParityExtensions(tree.path(), QStringLiteral("8.4.12"),
                                                    QStringLiteral("3.8.1"));
        }),
        QStringLiteral("Review Imagick's package version declaration before releasing this source version."))
        << "the placeholder is gone after the first run";

    write(imagick, "\"@PACKAGE_VERSION@\"");
    EXPECT_EQ(failure([&] {
                  PHPSourcePatches::patchParityExtensions(tree.path(), QStringLiteral("8.4.12"),
                                                          QStringLiteral("3.8.1"));
              }),
              QString());
    EXPECT_EQ(read(imap), "TST_LIBS=\"$DLIBS $IMAP_SHARED_LIBADD -lz\"");
}

} // namespace
} // namespace kiv
