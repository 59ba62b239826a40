#include "core/phpbuild/ParityLibraryRecipes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/LastCharacters.h"
#include "core/foundation/SystemError.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/ParityStepRunner.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv::ParityLibraryRecipes {

namespace {

const QString parityMake = QStringLiteral("/usr/bin/make");
constexpr std::int64_t editedFileLimit = 4'000'000;

QStringList commonConfigureArguments(const QString &prefix)
{
    return {QStringLiteral("--prefix=") + prefix, QStringLiteral("--enable-static"),
            QStringLiteral("--disable-shared")};
}

QStringList jobArguments(const Context &context)
{
    return {QStringLiteral("-j"), context.jobs};
}

const QString &source(const Context &context, const char *package)
{
    return context.sources.at(QString::fromLatin1(package));
}

QString buildFolder(const Context &context, const char *name)
{
    return KIVPaths::ensureDirectory(context.directory + QStringLiteral("/build-") +
                                     QString::fromLatin1(name));
}

/// Rewrites a text file of the prefix or a source tree in place (atomically).
void rewriteText(const QString &path, const std::function<QString(QString)> &edit)
{
    const QString text = QString::fromUtf8(BoundedFile::read(path, editedFileLimit));
    PHPConfiguration::writePrivate(edit(text).toUtf8(), path);
}

void setOwnerOnly(const QString &path)
{
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0) {
        throwSystemError(errno, path);
    }
}

void copyHeaders(const QString &folder, const QString &target)
{
    QStringList names = folderEntryNames(folder);
    names.sort();
    for (const QString &name : names) {
        if (QFileInfo(name).suffix() == QLatin1String("h")) {
            copyUnlessPresent(folder + QLatin1Char('/') + name, target + QLatin1Char('/') + name);
        }
    }
}

} // namespace

QCoro::Task<> gettext(ParityStepRunner *runner, Context context, CancellationToken cancel)
{
    const QString build = buildFolder(context, "gettext");
    // 0.21 calls its switch to the included libintl --with-included-gettext, and knows no D or
    // Modula-2 to leave out. Without a GNU libiconv in the prefix it takes the C library's iconv.
    const QStringList configure = commonConfigureArguments(context.prefix) +
                                  QStringList{QStringLiteral("--disable-java"),
                                              QStringLiteral("--disable-c++"),
                                              QStringLiteral("--disable-rpath"),
                                              QStringLiteral("--disable-libasprintf"),
                                              QStringLiteral("--disable-openmp"),
                                              QStringLiteral("--with-included-gettext"),
                                              QStringLiteral("--with-libiconv-prefix=") + context.prefix};
    const EnvironmentMap flags = StaticLibraryRecipes::positionIndependent();
    co_await runner->run(source(context, "gettext") + QStringLiteral("/configure"), configure, build, flags,
                         false, cancel);
    const QString intl = build + QStringLiteral("/gettext-runtime/intl");
    co_await runner->run(parityMake, jobArguments(context), intl, flags, false, cancel);
    const QStringList install{QStringLiteral("install")};
    co_await runner->run(parityMake, install, intl, flags, false, cancel);
}

QCoro::Task<> unixODBC(ParityStepRunner *runner, Context context, CancellationToken cancel)
{
    const QString &tree = source(context, "unixodbc");
    const QString build = buildFolder(context, "unixodbc");
    // Short options: the same as --install --force.
    const QStringList regenerate{QStringLiteral("-i"), QStringLiteral("-f")};
    co_await runner->run(QStringLiteral("/usr/bin/autoreconf"), regenerate, tree, {}, false, cancel);
    const QString licences =
        KIVPaths::ensureDirectory(context.prefix + QStringLiteral("/source-licenses/unixodbc"));
    copyUnlessPresent(tree + QStringLiteral("/libltdl/COPYING.LIB"),
                      licences + QStringLiteral("/COPYING.LIB"));

    // The system configuration folder stays /etc in the library; only the installed sample
    // files go to the prefix.
    const QStringList configure = commonConfigureArguments(context.prefix) +
                                  QStringList{QStringLiteral("--sysconfdir=/etc"),
                                              QStringLiteral("--disable-gui"),
                                              QStringLiteral("--disable-drivers"),
                                              QStringLiteral("--disable-driver-config"),
                                              QStringLiteral("--disable-readline"),
                                              QStringLiteral("--disable-editline"),
                                              QStringLiteral("--with-included-ltdl"),
                                              QStringLiteral("--with-libiconv-prefix=") + context.prefix};
    const EnvironmentMap flags = StaticLibraryRecipes::positionIndependent();
    co_await runner->run(tree + QStringLiteral("/configure"), configure, build, flags, false, cancel);
    co_await runner->run(parityMake, jobArguments(context), build, flags, false, cancel);
    const QStringList install{QStringLiteral("install"),
                              QStringLiteral("sysconfdir=") + context.prefix + QStringLiteral("/etc")};
    co_await runner->run(parityMake, install, build, flags, false, cancel);
    rewriteText(context.prefix + QStringLiteral("/lib/pkgconfig/odbc.pc"), withoutLibltdlArchive);
}

QCoro::Task<> openLDAP(ParityStepRunner *runner, Context context, CancellationToken cancel)
{
    const QString build = buildFolder(context, "ldap");
    const QStringList configure =
        commonConfigureArguments(context.prefix) +
        QStringList{QStringLiteral("--disable-slapd"), QStringLiteral("--without-systemd"),
                    QStringLiteral("--without-cyrus-sasl"), QStringLiteral("--with-tls=openssl"),
                    QStringLiteral("ac_cv_func_pthread_kill_other_threads_np=no")};
    // The configure checks link against the static OpenSSL, whose own needs nothing names.
    EnvironmentMap flags = StaticLibraryRecipes::positionIndependent();
    flags[QStringLiteral("LIBS")] =
        QStringLiteral("-L") + context.prefix + QStringLiteral("/lib -lssl -lcrypto -lz");
    co_await runner->run(source(context, "ldap") + QStringLiteral("/configure"), configure, build, flags,
                         false, cancel);
    const QStringList depend{QStringLiteral("depend")};
    co_await runner->run(parityMake, depend, build, flags, false, cancel);
    for (const char *folder : {"include", "libraries"}) {
        const QStringList compile =
            QStringList{QStringLiteral("-C"), QString::fromLatin1(folder)} + jobArguments(context);
        co_await runner->run(parityMake, compile, build, flags, false, cancel);
        const QStringList install{QStringLiteral("-C"), QString::fromLatin1(folder),
                                  QStringLiteral("install")};
        co_await runner->run(parityMake, install, build, flags, false, cancel);
    }
}

QCoro::Task<> imap(ParityStepRunner *runner, Context context, CancellationToken cancel)
{
    const QString tree = source(context, "imap");
    const QString &prefix = context.prefix;
    rewriteText(tree + QStringLiteral("/Makefile"), [&prefix](QString makefile) {
        makefile.replace(QStringLiteral("SSLINCLUDE=/usr/include/openssl"),
                         QStringLiteral("SSLINCLUDE=") + prefix + QStringLiteral("/include"));
        makefile.replace(QStringLiteral("SSLLIB=/usr/lib"),
                         QStringLiteral("SSLLIB=") + prefix + QStringLiteral("/lib"));
        return makefile;
    });
    // Its presence answers the build's interactive question whether to build with IPv6.
    PHPConfiguration::writePrivate(QByteArray(), tree + QStringLiteral("/ip6"));
    addDefaultLoginMethod(tree);
    for (const char *script : {"tools/an", "tools/ua", "src/osdep/unix/drivers", "src/osdep/unix/mkauths"}) {
        setOwnerOnly(tree + QLatin1Char('/') + QString::fromLatin1(script));
    }

    // ln8 builds the glibc Linux type slx (crypt() from libcrypt, no PAM, no Kerberos) with IPv6
    // and the /var/mail spool; slx alone would leave out IPv6, lnx asks questions on the
    // terminal, and the other Linux targets need PAM or Kerberos.
    const EnvironmentMap &environment = runner->environment();
    const auto compiler = environment.find(QStringLiteral("CC"));
    const QStringList arguments{
        QStringLiteral("ln8"),
        QStringLiteral("CC=") +
            (compiler != environment.end() ? compiler->second : QStringLiteral("/usr/bin/gcc")),
        QStringLiteral("SPECIALAUTHENTICATORS=ssl"),
        QStringLiteral("SSLTYPE=unix.nopwd"),
        QStringLiteral("SSLINCLUDE=") + prefix + QStringLiteral("/include"),
        QStringLiteral("SSLLIB=") + prefix + QStringLiteral("/lib"),
        QStringLiteral("EXTRACFLAGS=") + imapCompilerFlags(environment),
        QStringLiteral("EXTRALDFLAGS=-lz"),
    };
    // The servers and tools built after the library may fail to link; the library decides.
    const ProcessResult make = co_await runner->run(parityMake, arguments, tree, {}, true, cancel);
    installIMAPLibrary(tree, prefix, make);
}

QCoro::Task<> imageMagick(ParityStepRunner *runner, Context context, CancellationToken cancel)
{
    const QString build = buildFolder(context, "imagemagick");
    // ImageMagick 6 always builds its command-line programs and has no libzip delegate.
    QStringList configure =
        commonConfigureArguments(context.prefix) +
        QStringList{QStringLiteral("--disable-openmp"),  QStringLiteral("--without-gcc-arch"),
                    QStringLiteral("--without-modules"), QStringLiteral("--without-magick-plus-plus"),
                    QStringLiteral("--without-perl"),    QStringLiteral("--enable-zero-configuration")};
    for (const char *delegate : {"bzlib", "freetype", "jpeg", "png", "webp", "zlib", "zstd"}) {
        configure << QStringLiteral("--with-") + QString::fromLatin1(delegate) + QStringLiteral("=yes");
    }
    for (const char *delegate :
         {"x",   "gslib", "dps",     "fftw",    "flif",  "fpx",  "djvu", "heic", "jbig", "jxl", "lcms",
          "lqr", "lzma",  "openexr", "openjp2", "pango", "raqm", "raw",  "rsvg", "tiff", "wmf", "xml"}) {
        configure << QStringLiteral("--without-") + QString::fromLatin1(delegate);
    }
    const EnvironmentMap flags = StaticLibraryRecipes::positionIndependent();
    // Empty fontconfig flags count as unset, so configure asks the prefix's pkg-config, which
    // has no fontconfig: none of the system's is taken, and no inherited value leaks in.
    EnvironmentMap configureFlags = flags;
    configureFlags[QStringLiteral("LIBS")] = QStringLiteral("-L") + context.prefix + QStringLiteral("/lib");
    configureFlags[QStringLiteral("FONTCONFIG_CFLAGS")] = QString();
    configureFlags[QStringLiteral("FONTCONFIG_LIBS")] = QString();
    co_await runner->run(source(context, "imagemagick") + QStringLiteral("/configure"), configure, build,
                         configureFlags, false, cancel);
    co_await runner->run(parityMake, jobArguments(context), build, flags, false, cancel);
    const QStringList install{QStringLiteral("install")};
    co_await runner->run(parityMake, install, build, flags, false, cancel);
}

void addLberToCurl(const QString &prefix)
{
    rewriteText(prefix + QStringLiteral("/lib/pkgconfig/libcurl.pc"), withLberAfterLdap);
}

QString imapCompilerFlags(const EnvironmentMap &environment)
{
    const auto flags = environment.find(QStringLiteral("CFLAGS"));
    // On OpenSSL 1.1 and later the tree only compiles with its OpenSSL 1.1 code selected.
    return (flags != environment.end() ? flags->second : QStringLiteral("-O2")) +
           QStringLiteral(" -fPIC -DOPENSSL_1_1_0 -DOPENSSL_API_COMPAT=0x10100000L");
}

QString withoutLibltdlArchive(QString pkgConfig)
{
    return pkgConfig.remove(QStringLiteral("$(top_build_prefix)libltdl/libltdlc.la"));
}

QString withLberAfterLdap(QString pkgConfig)
{
    static const QRegularExpression ldap(QStringLiteral("-lldap(?=\\s|$)"));
    return pkgConfig.replace(ldap, QStringLiteral("-lldap -llber"));
}

void addDefaultLoginMethod(const QString &source)
{
    static const QString definition = QStringLiteral(
        "\n/* Applications without OAuth2 offer no credentials for it. */\n"
        "void __attribute__((weak)) mm_login_method (NETMBX *mb, char *user, void *info, long trial,\n"
        "                                            char *method)\n"
        "{\n}\n");
    rewriteText(source + QStringLiteral("/src/c-client/auth_oa2.c"), [](QString text) {
        if (!text.contains(definition)) {
            text += definition;
        }
        return text;
    });
}

void installIMAPLibrary(const QString &source, const QString &prefix, const ProcessResult &make)
{
    const QString archive = source + QStringLiteral("/c-client/c-client.a");
    if (!QFileInfo(archive).isFile()) {
        throw KIVError(QStringLiteral("The IMAP client library could not be built.\n") +
                       lastCharacters(make.stdout + make.stderr, 6'000));
    }
    const QString library = prefix + QStringLiteral("/lib/libc-client.a");
    if (entryExists(library)) {
        throwSystemError(EEXIST, library);
    }
    copyUnlessPresent(archive, library);
    const QString headers = KIVPaths::ensureDirectory(prefix + QStringLiteral("/include/c-client"));
    copyHeaders(source + QStringLiteral("/c-client"), headers);
    copyHeaders(source + QStringLiteral("/src/osdep/unix"), headers);
}

void copyUnlessPresent(const QString &from, const QString &to)
{
    if (entryExists(to)) {
        return;
    }
    if (QFile::copy(from, to)) {
        return;
    }
    // QFile keeps no errno: name the likeliest cause.
    if (!QFileInfo::exists(from)) {
        throwSystemError(ENOENT, from);
    }
    throwSystemError(QFileInfo(QFileInfo(to).path()).isDir() ? EIO : ENOENT, to);
}

} // namespace kiv::ParityLibraryRecipes
