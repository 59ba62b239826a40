#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "RealLibraryPrefix.h"
#include "core/phpbuild/HostedLibraryRecipes.h"

namespace kiv {
namespace {

/// The parity libraries built for real after the libraries they link against: the image
/// libraries, WebP and the HTTP libraries (OpenSSL, and curl for its pkg-config file).
class ParityLibraryPrefix : public test::RealLibraryPrefixSuite<ParityLibraryPrefix>
{
public:
    static constexpr bool parityLibraries = true;

    static std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> recipes()
    {
        std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> recipes = test::imageLibraryRecipes();
        recipes.push_back(HostedLibraryRecipes::libwebp());
        for (ManagedPHPDependencyBuilder::LibraryRecipe &recipe : test::httpLibraryRecipes()) {
            const bool built = std::any_of(recipes.begin(), recipes.end(), [&](const auto &other) {
                return other.package.name == recipe.package.name;
            });
            if (!built) {
                recipes.push_back(std::move(recipe));
            }
        }
        return recipes;
    }
    static QString libraries() { return QStringLiteral("the parity libraries"); }
};

TEST_F(ParityLibraryPrefix, HoldsTheFiveLibrariesStaticWithHeadersLicencesAndLogs)
{
    const QString prefix = s_prefix->prefix();
    const QStringList archives = s_prefix->staticArchives();
    for (const char *archive : {"libintl.a", "libodbc.a", "libldap.a", "liblber.a", "libc-client.a",
                                "libMagickCore-6.Q16.a", "libMagickWand-6.Q16.a"}) {
        EXPECT_TRUE(archives.contains(QString::fromLatin1(archive))) << archive;
    }
    for (const char *file :
         {"include/libintl.h", "include/sql.h", "include/ldap.h", "include/c-client/c-client.h",
          "include/c-client/linkage.h", "include/c-client/os_slx.h",
          "include/ImageMagick-6/wand/MagickWand.h", "source-licenses/gettext/COPYING.LIB",
          "source-licenses/unixodbc/COPYING", "source-licenses/unixodbc/COPYING.LIB",
          "source-licenses/ldap/COPYRIGHT", "source-licenses/imap/NOTICE",
          "source-licenses/imagemagick/LICENSE", "source-licenses/sources/gettext_0.21.orig.tar.xz",
          "source-licenses/sources/unixodbc_2.3.11.orig.tar.gz"}) {
        EXPECT_TRUE(QFileInfo(prefix + QLatin1Char('/') + QString::fromLatin1(file)).isFile()) << file;
    }

    const QDir logs(QFileInfo(prefix).path() + QStringLiteral("/parity-logs"));
    QStringList names = logs.entryList(QDir::Files);
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return a.section(QLatin1Char('-'), 0, 0).toInt() < b.section(QLatin1Char('-'), 0, 0).toInt();
    });
    EXPECT_EQ(names, (QStringList{
                         QStringLiteral("1-build-gettext-configure.log"),
                         QStringLiteral("2-intl-make.log"),
                         QStringLiteral("3-intl-make.log"),
                         QStringLiteral("4-unixODBC-2.3.11-autoreconf.log"),
                         QStringLiteral("5-build-unixodbc-configure.log"),
                         QStringLiteral("6-build-unixodbc-make.log"),
                         QStringLiteral("7-build-unixodbc-make.log"),
                         QStringLiteral("8-build-ldap-configure.log"),
                         QStringLiteral("9-build-ldap-make.log"),
                         QStringLiteral("10-build-ldap-make.log"),
                         QStringLiteral("11-build-ldap-make.log"),
                         QStringLiteral("12-build-ldap-make.log"),
                         QStringLiteral("13-build-ldap-make.log"),
                         QStringLiteral("14-imap-make.log"),
                         QStringLiteral("15-build-imagemagick-configure.log"),
                         QStringLiteral("16-build-imagemagick-make.log"),
                         QStringLiteral("17-build-imagemagick-make.log"),
                     }));
    const QStringList &progress = s_prefix->progress();
    EXPECT_EQ(progress.mid(progress.size() - 5),
              (QStringList{QStringLiteral("Building PHP library: gettext\u2026"),
                           QStringLiteral("Building PHP library: unixODBC\u2026"),
                           QStringLiteral("Building PHP library: OpenLDAP\u2026"),
                           QStringLiteral("Building PHP library: IMAP\u2026"),
                           QStringLiteral("Building PHP library: ImageMagick\u2026")}))
        << "the parity libraries come last, in their fixed order";
}

TEST_F(ParityLibraryPrefix, StaticFlagsNameOnlyThePrefixAndTheSystemsOwnLibraries)
{
    const QString lib = s_prefix->prefix() + QStringLiteral("/lib");
    // Parts of the C library; any other library must come from the prefix, even when the system
    // has one of that name.
    const QStringList system{QStringLiteral("m"),  QStringLiteral("pthread"), QStringLiteral("dl"),
                             QStringLiteral("rt"), QStringLiteral("resolv"),  QStringLiteral("crypt")};
    for (const char *package : {"odbc", "MagickWand", "ldap", "libcurl"}) {
        SCOPED_TRACE(package);
        const QStringList flags =
            s_prefix->pkgConfig({QStringLiteral("--libs"), QString::fromLatin1(package)});
        EXPECT_FALSE(flags.isEmpty());
        for (const QString &flag : flags) {
            if (flag.startsWith(QLatin1String("-L"))) {
                EXPECT_EQ(flag, QStringLiteral("-L") + lib);
            } else if (flag.startsWith(QLatin1String("-l"))) {
                const QString name = flag.mid(2);
                EXPECT_TRUE(system.contains(name) ||
                            QFileInfo::exists(lib + QStringLiteral("/lib") + name + QStringLiteral(".a")))
                    << flag.toStdString();
            } else {
                EXPECT_EQ(flag, QStringLiteral("-pthread"));
            }
        }
    }
}

TEST_F(ParityLibraryPrefix, LinksAProbeOfEachLibraryThatNeedsNothingOfThePrefixAtRunTime)
{
    const QString prefix = s_prefix->prefix();
    const QString program =
        s_prefix->buildProbe(R"(#include <stdio.h>
#include <string.h>
#include <libintl.h>
#include <sql.h>
#include <ldap.h>
#include <c-client.h>
#include <wand/MagickWand.h>

/* c-client calls back into its application, which must define these. */
void mm_searched(MAILSTREAM *stream, unsigned long number) {}
void mm_exists(MAILSTREAM *stream, unsigned long number) {}
void mm_expunged(MAILSTREAM *stream, unsigned long number) {}
void mm_flags(MAILSTREAM *stream, unsigned long number) {}
void mm_notify(MAILSTREAM *stream, char *string, long errflg) {}
void mm_list(MAILSTREAM *stream, int delimiter, char *name, long attributes) {}
void mm_lsub(MAILSTREAM *stream, int delimiter, char *name, long attributes) {}
void mm_status(MAILSTREAM *stream, char *mailbox, MAILSTATUS *status) {}
void mm_log(char *string, long errflg) {}
void mm_dlog(char *string) {}
void mm_login(NETMBX *mb, char *user, char **pwd, long trial) {}
void mm_login_method(NETMBX *mb, char *user, void *info, long trial, char *method) {}
void mm_critical(MAILSTREAM *stream) {}
void mm_nocritical(MAILSTREAM *stream) {}
long mm_diskerror(MAILSTREAM *stream, long errcode, long serious) { return 1; }
void mm_fatal(char *string) {}

int main(void)
{
    SQLHENV environment = SQL_NULL_HENV;
    if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment) != SQL_SUCCESS) {
        return 1;
    }
    SQLFreeHandle(SQL_HANDLE_ENV, environment);
    static char encoded[] = "=?UTF-8?Q?caf=C3=A9?=";
    SIZEDTEXT source = {(unsigned char *) encoded, strlen(encoded)};
    SIZEDTEXT decoded;
    if (!utf8_mime2text(&source, &decoded, 0)) {
        return 2;
    }
    MagickWandGenesis();
    MagickWand *wand = NewMagickWand();
    if (wand == NULL) {
        return 3;
    }
    DestroyMagickWand(wand);
    printf("%s %#x %s %.*s %s\n%s\n", gettext("untranslated"), libintl_version, ldap_err2string(LDAP_SUCCESS),
           (int) decoded.size, decoded.data, GetMagickVersion(NULL), GetMagickDelegates());
    MagickWandTerminus();
    return 0;
}
)",
                             {QStringLiteral("odbc"), QStringLiteral("ldap"), QStringLiteral("MagickWand")},
                             {QStringLiteral("-I") + prefix + QStringLiteral("/include/c-client"),
                              QStringLiteral("-lc-client"), QStringLiteral("-lintl"), QStringLiteral("-lssl"),
                              QStringLiteral("-lcrypto"), QStringLiteral("-lcrypt"), QStringLiteral("-lz")});
    const QStringList output = s_prefix->output(program, {}).split(QLatin1Char('\n'));
    // libintl 0.21, decoded by c-client; Zstandard is found too, but only the TIFF coder, which
    // is left out, would use it.
    EXPECT_TRUE(output.value(0).startsWith(
        QStringLiteral("untranslated 0x1500 Success caf\u00e9 ImageMagick 6.9.11-60")))
        << output.value(0).toStdString();
    EXPECT_EQ(output.value(1), QStringLiteral("bzlib freetype jng jpeg png webp zlib"));
    const QString linked = s_prefix->output(QStringLiteral("/usr/bin/ldd"), {program});
    EXPECT_FALSE(linked.contains(prefix)) << linked.toStdString();
    EXPECT_TRUE(linked.contains(QLatin1String("libc.so"))) << "ldd read the program";
}

} // namespace
} // namespace kiv
