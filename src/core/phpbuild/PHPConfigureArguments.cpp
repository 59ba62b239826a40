#include "core/phpbuild/PHPConfigureArguments.h"

#include "core/phpbuild/ReleaseVersionRule.h"

namespace kiv::PHPConfigureArguments {

namespace {

QStringList baseArguments(const QString &version, const QString &prefix, const QString &output)
{
    const QString pic = version.startsWith(QLatin1String("8.6.")) ? QStringLiteral("--enable-pic")
                                                                  : QStringLiteral("--with-pic");
    return {
        QStringLiteral("--disable-all"),
        QStringLiteral("--disable-cgi"),
        QStringLiteral("--disable-phpdbg"),
        QStringLiteral("--without-pear"),
        QStringLiteral("--enable-cli"),
        QStringLiteral("--enable-fpm"),
        pic,
        QStringLiteral("--enable-rtld-now"),
        QStringLiteral("--prefix=") + output,
        QStringLiteral("--with-config-file-path=/var/empty"),
        QStringLiteral("--with-config-file-scan-dir=/var/empty"),
        QStringLiteral("--enable-bcmath"),
        QStringLiteral("--with-bz2=") + prefix,
        QStringLiteral("--enable-calendar"),
        QStringLiteral("--enable-ctype"),
        QStringLiteral("--with-curl"),
        QStringLiteral("--with-libxml"),
        QStringLiteral("--enable-xml"),
        QStringLiteral("--enable-dom"),
        QStringLiteral("--enable-exif"),
        QStringLiteral("--enable-fileinfo"),
        QStringLiteral("--enable-filter"),
        QStringLiteral("--with-zlib"),
        QStringLiteral("--with-openssl"),
        QStringLiteral("--enable-ftp"),
        QStringLiteral("--enable-gd"),
        QStringLiteral("--with-freetype"),
        QStringLiteral("--with-jpeg"),
        QStringLiteral("--with-webp"),
        QStringLiteral("--with-avif"),
        QStringLiteral("--with-gmp=") + prefix,
        QStringLiteral("--with-iconv=") + prefix,
        QStringLiteral("--enable-mbstring"),
        QStringLiteral("--enable-mbregex"),
        QStringLiteral("--enable-mysqlnd"),
        QStringLiteral("--with-mysqli"),
        QStringLiteral("--enable-pcntl"),
        QStringLiteral("--enable-pdo"),
        QStringLiteral("--with-pdo-mysql"),
        QStringLiteral("--with-sqlite3"),
        QStringLiteral("--with-pdo-sqlite"),
        QStringLiteral("--with-pgsql"),
        QStringLiteral("--with-pdo-pgsql"),
        QStringLiteral("--enable-phar"),
        QStringLiteral("--enable-posix"),
        QStringLiteral("--enable-session"),
        QStringLiteral("--enable-apcu"),
        QStringLiteral("--enable-igbinary"),
        QStringLiteral("--with-msgpack"),
        QStringLiteral("--enable-redis"),
        QStringLiteral("--enable-redis-session"),
        QStringLiteral("--enable-redis-igbinary"),
        QStringLiteral("--enable-redis-msgpack"),
        QStringLiteral("--disable-redis-lzf"),
        QStringLiteral("--enable-redis-zstd"),
        QStringLiteral("--with-libzstd=") + prefix,
        QStringLiteral("--enable-redis-lz4"),
        QStringLiteral("--with-liblz4=") + prefix,
        QStringLiteral("--enable-simplexml"),
        QStringLiteral("--enable-soap"),
        QStringLiteral("--enable-sockets"),
        QStringLiteral("--enable-tokenizer"),
        QStringLiteral("--enable-xmlwriter"),
        QStringLiteral("--enable-xmlreader"),
        QStringLiteral("--with-zip"),
        QStringLiteral("--enable-intl=shared"),
        QStringLiteral("--with-sodium=shared"),
        QStringLiteral("--enable-dba"),
        QStringLiteral("--enable-inifile"),
        QStringLiteral("--enable-flatfile"),
        QStringLiteral("--with-ffi"),
        QStringLiteral("--with-gettext=") + prefix,
        QStringLiteral("--with-imagick=") + prefix,
        QStringLiteral("--with-imap=") + prefix,
        QStringLiteral("--with-imap-ssl=") + prefix,
        QStringLiteral("--with-ldap=") + prefix,
        QStringLiteral("--with-libedit"),
        QStringLiteral("--enable-shmop"),
        QStringLiteral("--enable-sysvmsg"),
        QStringLiteral("--enable-sysvsem"),
        QStringLiteral("--enable-sysvshm"),
        QStringLiteral("--with-xsl"),
        QStringLiteral("--enable-mongodb"),
        QStringLiteral("--with-mongodb-system-libs=no"),
        QStringLiteral("--with-mongodb-client-side-encryption=no"),
        QStringLiteral("--with-mongodb-sasl=no"),
        QStringLiteral("--with-mongodb-ssl=openssl"),
        QStringLiteral("--with-mongodb-zstd=yes"),
        QStringLiteral("--with-mongodb-zlib=yes"),
        QStringLiteral("--enable-lz4"),
        QStringLiteral("--with-lz4-includedir=") + prefix,
        QStringLiteral("--enable-zstd"),
        QStringLiteral("--enable-sqlsrv"),
        QStringLiteral("--with-pdo_sqlsrv"),
    };
}

} // namespace

void removeNamed(QStringList &arguments, const QStringList &names)
{
    arguments.removeIf([&names](const QString &argument) {
        const qsizetype equals = argument.indexOf(QLatin1Char('='));
        return names.contains(equals < 0 ? argument : argument.left(equals));
    });
}

const QStringList &previewRemovedNames()
{
    static const QStringList names{
        QStringLiteral("--enable-apcu"),
        QStringLiteral("--enable-igbinary"),
        QStringLiteral("--with-msgpack"),
        QStringLiteral("--enable-redis"),
        QStringLiteral("--enable-redis-session"),
        QStringLiteral("--enable-redis-igbinary"),
        QStringLiteral("--enable-redis-msgpack"),
        QStringLiteral("--disable-redis-lzf"),
        QStringLiteral("--enable-redis-zstd"),
        QStringLiteral("--enable-redis-lz4"),
        QStringLiteral("--with-liblz4"),
        QStringLiteral("--with-imagick"),
        QStringLiteral("--with-imap"),
        QStringLiteral("--with-imap-ssl"),
        QStringLiteral("--enable-sqlsrv"),
        QStringLiteral("--with-pdo_sqlsrv"),
    };
    return names;
}

QStringList configureArguments(const QString &version, const QString &prefix, const QString &output,
                               bool includeOpcache)
{
    QStringList arguments = baseArguments(version, prefix, output);
    if (ReleaseVersionRule::compareNumerically(version, QStringLiteral("8.4")) < 0) {
        // Before 8.4 configure finds the PostgreSQL client only when told its prefix.
        arguments.removeAll(QStringLiteral("--with-pgsql"));
        arguments.removeAll(QStringLiteral("--with-pdo-pgsql"));
        arguments << QStringLiteral("--with-pgsql=") + prefix << QStringLiteral("--with-pdo-pgsql=") + prefix;
    } else {
        arguments << QStringLiteral("--with-openssl-argon2");
    }
    if (ReleaseVersionRule::compareNumerically(version, QStringLiteral("8.5")) < 0) {
        arguments << (includeOpcache ? QStringLiteral("--enable-opcache")
                                     : QStringLiteral("--disable-opcache"));
    }
    if (ReleaseVersionRule::isPHP86Preview(version)) {
        removeNamed(arguments, previewRemovedNames());
    }
    return arguments;
}

} // namespace kiv::PHPConfigureArguments
