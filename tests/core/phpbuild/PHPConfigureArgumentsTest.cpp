#include "core/phpbuild/PHPConfigureArguments.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

const QString prefix = QStringLiteral("/w/libraries/prefix");
const QString output = QStringLiteral("/w/output");

TEST(PHPConfigureArguments, EachLineHasItsLengthAndEnding)
{
    struct Case
    {
        const char *version;
        bool opcache;
        qsizetype length;
        QStringList ending;
        const char *pic;
    };
    const Case cases[] = {
        {"8.2.32",
         true,
         95,
         {QStringLiteral("--with-pgsql=") + prefix, QStringLiteral("--with-pdo-pgsql=") + prefix,
          QStringLiteral("--enable-opcache")},
         "--with-pic"},
        {"8.3.9",
         true,
         95,
         {QStringLiteral("--with-pdo_sqlsrv"), QStringLiteral("--with-pgsql=") + prefix,
          QStringLiteral("--with-pdo-pgsql=") + prefix, QStringLiteral("--enable-opcache")},
         "--with-pic"},
        {"8.4.12",
         true,
         96,
         {QStringLiteral("--with-openssl-argon2"), QStringLiteral("--enable-opcache")},
         "--with-pic"},
        {"8.4.12",
         false,
         96,
         {QStringLiteral("--with-openssl-argon2"), QStringLiteral("--disable-opcache")},
         "--with-pic"},
        {"8.5.1",
         true,
         95,
         {QStringLiteral("--with-pdo_sqlsrv"), QStringLiteral("--with-openssl-argon2")},
         "--with-pic"},
        {"8.6.0", true, 95, {QStringLiteral("--with-openssl-argon2")}, "--enable-pic"},
        {"8.6.0alpha1",
         true,
         79,
         {QStringLiteral("--enable-zstd"), QStringLiteral("--with-openssl-argon2")},
         "--enable-pic"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        const QStringList arguments = PHPConfigureArguments::configureArguments(
            QString::fromLatin1(c.version), prefix, output, c.opcache);
        EXPECT_EQ(arguments.size(), c.length);
        EXPECT_EQ(arguments.mid(arguments.size() - c.ending.size()), c.ending);
        EXPECT_EQ(arguments[6], QString::fromLatin1(c.pic));
        EXPECT_EQ(arguments[8], QStringLiteral("--prefix=") + output);
        EXPECT_TRUE(arguments.contains(QStringLiteral("--with-config-file-path=/var/empty")));
        EXPECT_TRUE(arguments.contains(QStringLiteral("--with-config-file-scan-dir=/var/empty")));
        // Every other path argument names the library prefix itself.
        for (const QString &argument : arguments) {
            if (argument.contains(QLatin1Char('/')) && !argument.startsWith(QLatin1String("--prefix=")) &&
                !argument.contains(QLatin1String("/var/empty"))) {
                EXPECT_TRUE(argument.endsWith(QLatin1Char('=') + prefix)) << argument.toStdString();
            }
        }
        const bool mentionsOpcache = std::any_of(arguments.begin(), arguments.end(), [](const QString &a) {
            return a.contains(QLatin1String("opcache"));
        });
        EXPECT_EQ(mentionsOpcache, QString::fromLatin1(c.version) < QStringLiteral("8.5"));
        EXPECT_FALSE(arguments.contains(QStringLiteral("--with-pgsql")) &&
                     QString::fromLatin1(c.version) < QStringLiteral("8.4"));
    }
}

TEST(PHPConfigureArguments, PreviewDropsExtensionsWithoutARelease)
{
    const QStringList arguments =
        PHPConfigureArguments::configureArguments(QStringLiteral("8.6.0RC1"), prefix, output, true);
    for (const QString &kept : {QStringLiteral("--with-libzstd=") + prefix, QStringLiteral("--enable-lz4"),
                                QStringLiteral("--with-lz4-includedir=") + prefix,
                                QStringLiteral("--enable-zstd"), QStringLiteral("--enable-mongodb")}) {
        EXPECT_TRUE(arguments.contains(kept)) << kept.toStdString();
    }
    for (const QString &argument : arguments) {
        for (const char *gone :
             {"redis", "apcu", "igbinary", "msgpack", "imagick", "imap", "sqlsrv", "liblz4"}) {
            EXPECT_FALSE(argument.contains(QLatin1String(gone))) << argument.toStdString();
        }
    }
}

} // namespace
} // namespace kiv
