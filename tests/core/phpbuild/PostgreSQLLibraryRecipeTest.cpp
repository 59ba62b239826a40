#include "core/phpbuild/PostgreSQLLibraryRecipe.h"

#include <sys/stat.h>

#include <set>
#include <system_error>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "RealLibraryPrefix.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/HTTPLibraryRecipes.h"
#include "core/phpbuild/HostedLibraryRecipes.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv {
namespace {

using ManagedPHPDependencyBuilder::Step;
using ManagedPHPDependencyBuilder::StepContext;

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Runs the recipe's file work (the steps between its programs) in order, as the builder does.
void runFileWork(const std::vector<Step> &steps)
{
    for (const Step &step : steps) {
        if (step.fileWork) {
            step.fileWork();
        }
    }
}

TEST(PostgreSQLLibraryRecipe, CopiesItsHeadersOnceAndNamesThePositionIndependentSupportLibraries)
{
    struct Case
    {
        const char *label;
        const char *installed; ///< the libpq.pc PostgreSQL's make installs
        const char *rewritten;
    };
    const Case cases[] = {
        {"both followed by a space",
         "Libs: -L${libdir} -lpq\nLibs.private: -L/p/lib -lpgcommon -lpgport -lz -lm\n",
         "Libs: -L${libdir} -lpq\nLibs.private: -L/p/lib -lpgcommon_shlib -lpgport_shlib -lz -lm\n"},
        {"a name at the end of a line stays", "Libs.private: -lpgcommon -lpgport\nRequires.private: libssl\n",
         "Libs.private: -lpgcommon_shlib -lpgport\nRequires.private: libssl\n"},
        {"already position-independent", "Libs.private: -lpgcommon_shlib -lpgport_shlib \n",
         "Libs.private: -lpgcommon_shlib -lpgport_shlib \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir work;
        const StepContext context{.prefix = work.filePath(QStringLiteral("prefix")),
                                  .source = work.filePath(QStringLiteral("source-postgres/postgresql-15.18")),
                                  .directory = work.path(),
                                  .jobs = QStringLiteral("4"),
                                  .compilerLauncher = {}};
        ASSERT_TRUE(QDir().mkpath(context.source + QStringLiteral("/src/interfaces/libpq")));
        ASSERT_TRUE(QDir().mkpath(context.prefix + QStringLiteral("/include")));
        ASSERT_TRUE(QDir().mkpath(context.prefix + QStringLiteral("/lib/pkgconfig")));
        for (const char *header : {"libpq-fe.h", "libpq-events.h"}) {
            PHPConfiguration::writePrivate(header, context.source + QStringLiteral("/src/interfaces/libpq/") +
                                                       QString::fromLatin1(header));
        }
        const QString pkgConfig = context.prefix + QStringLiteral("/lib/pkgconfig/libpq.pc");
        QFile installed(pkgConfig);
        ASSERT_TRUE(installed.open(QIODevice::WriteOnly));
        installed.write(c.installed);
        installed.close();
        ASSERT_TRUE(installed.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ReadOther));

        const std::vector<Step> steps = PostgreSQLLibraryRecipe::libpq().steps(context);
        runFileWork(steps);
        EXPECT_EQ(read(pkgConfig), QByteArray(c.rewritten));
        struct stat status = {};
        ASSERT_EQ(::stat(QFile::encodeName(pkgConfig).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600U);
        EXPECT_EQ(read(context.prefix + QStringLiteral("/include/libpq-fe.h")), "libpq-fe.h");
        EXPECT_EQ(read(context.prefix + QStringLiteral("/include/libpq-events.h")), "libpq-events.h");

        // A second install into the same prefix meets its own headers and stops there.
        try {
            runFileWork(steps);
            ADD_FAILURE() << "an existing header was replaced";
        } catch (const std::system_error &error) {
            EXPECT_EQ(error.code().value(), EEXIST);
        }
    }

    QTemporaryDir work;
    const QString pkgConfig = work.filePath(QStringLiteral("prefix/lib/pkgconfig/libpq.pc"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(pkgConfig).path()));
    PHPConfiguration::writePrivate("Libs.private: -lpgcommon \xff\n", pkgConfig);
    std::vector<Step> steps = PostgreSQLLibraryRecipe::libpq().steps(
        {.prefix = work.filePath(QStringLiteral("prefix")), .source = {}, .directory = work.path()});
    EXPECT_THROW(steps.back().fileWork(), std::system_error) << "a libpq.pc that is no UTF-8 text";
    EXPECT_EQ(read(pkgConfig), "Libs.private: -lpgcommon \xff\n");
}

/// OpenSSL and zlib, then ICU and the PostgreSQL client built for real into one prefix: the
/// libraries of PHP's intl module and its PostgreSQL extensions, with the prepared environment.
class PostgreSQLLibraryPrefix : public test::RealLibraryPrefixSuite<PostgreSQLLibraryPrefix>
{
public:
    static std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> recipes()
    {
        return {StaticLibraryRecipes::zlib(), HTTPLibraryRecipes::openssl(), HostedLibraryRecipes::icu(),
                PostgreSQLLibraryRecipe::libpq()};
    }
    static QString libraries() { return QStringLiteral("ICU and the PostgreSQL client library"); }
};

TEST_F(PostgreSQLLibraryPrefix, HoldsStaticArchivesWhoseStaticFlagsNameOnlyThePrefixAndTheSystem)
{
    const QString prefix = s_prefix->prefix();
    const QStringList archives = s_prefix->staticArchives();
    EXPECT_EQ(archives.join(QLatin1Char(' ')).toStdString(),
              "libcrypto.a libicudata.a libicui18n.a libicuio.a libicuuc.a libpgcommon.a libpgcommon_shlib.a "
              "libpgport.a libpgport_shlib.a libpq.a libssl.a libz.a");
    // A prefix with a link in its library folders could not be reused later.
    QDirIterator entries(prefix, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        EXPECT_FALSE(QFileInfo(entries.next()).isSymLink()) << entries.filePath().toStdString();
    }
    for (const char *file : {"include/libpq-fe.h", "include/libpq-events.h", "include/pg_config.h",
                             "include/unicode/unorm2.h", "bin/pg_config", "lib/pkgconfig/icu-io.pc",
                             "source-licenses/postgres/COPYRIGHT", "source-licenses/icu/LICENSE"}) {
        EXPECT_TRUE(QFileInfo::exists(prefix + QLatin1Char('/') + QLatin1String(file))) << file;
    }
    EXPECT_FALSE(QFileInfo::exists(prefix + QStringLiteral("/bin/icuinfo")))
        << "ICU's tools stay in its build";

    // The wrapper asks for static flags.
    const QStringList flags =
        s_prefix->pkgConfig({QStringLiteral("--libs"), QStringLiteral("libpq"), QStringLiteral("icu-i18n")});
    const std::set<QString> systemLibraries{QStringLiteral("-lm"), QStringLiteral("-lpthread"),
                                            QStringLiteral("-ldl"), QStringLiteral("-lrt"),
                                            QStringLiteral("-lstdc++")};
    for (const QString &flag : flags) {
        if (flag.startsWith(QLatin1String("-L"))) {
            EXPECT_EQ(flag, QStringLiteral("-L") + prefix + QStringLiteral("/lib"));
        } else if (flag.startsWith(QLatin1String("-l")) && systemLibraries.count(flag) == 0) {
            EXPECT_TRUE(archives.contains(QStringLiteral("lib") + flag.mid(2) + QStringLiteral(".a")))
                << flag.toStdString();
        }
    }
    for (const char *flag : {"-lpq", "-lpgcommon_shlib", "-lpgport_shlib", "-lssl", "-lcrypto", "-lz",
                             "-licui18n", "-licuuc", "-licudata", "-lstdc++"}) {
        EXPECT_TRUE(flags.contains(QString::fromLatin1(flag)))
            << flag << " in " << flags.join(QLatin1Char(' ')).toStdString();
    }
    EXPECT_FALSE(flags.contains(QStringLiteral("-lpgcommon")));

    // The prepared environment: libpq's flags as pkg-config answers them, nothing of libcurl
    // (this prefix has none), and the system's libxml2 below the system root "/".
    const EnvironmentMap &environment = s_prefix->prepared().environment;
    EXPECT_EQ(environment.at(QStringLiteral("PGSQL_LIBS")).split(QLatin1Char(' ')),
              s_prefix->pkgConfig({QStringLiteral("--libs"), QStringLiteral("libpq")}));
    EXPECT_EQ(environment.at(QStringLiteral("PGSQL_CFLAGS")), environment.at(QStringLiteral("CPPFLAGS")));
    EXPECT_EQ(environment.at(QStringLiteral("LIBXML_CFLAGS")), QStringLiteral("-I/usr/include/libxml2"));
    EXPECT_EQ(environment.count(QStringLiteral("CURL_LIBS")), 0U);
    EXPECT_EQ(environment.at(QStringLiteral("PKG_CONFIG")), s_prefix->prepared().pkgConfig);
    for (const char *name : {"ICU", "PostgreSQL"}) {
        EXPECT_TRUE(s_prefix->progress().contains(QStringLiteral("Building PHP library: ") +
                                                  QString::fromLatin1(name) + QStringLiteral("\u2026")))
            << name;
    }
}

TEST_F(PostgreSQLLibraryPrefix, LinksAProgramThatNeedsNoLibraryOfThePrefixAtRunTime)
{
    // A C program: ICU's static libraries are C++, so only its pkg-config answer brings the C++
    // runtime in. The collator needs the data built into libicudata.a.
    const QString program = s_prefix->buildProbe(R"(#include <stdio.h>
#include <libpq-fe.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
int main(void)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2 *nfc = unorm2_getNFCInstance(&status);
    const UChar decomposed[] = {0x65, 0x301, 0};
    UChar composed[4] = {0};
    const int32_t length = unorm2_normalize(nfc, decomposed, -1, composed, 4, &status);
    UCollator *collator = ucol_open("de", &status);
    if (U_FAILURE(status)) {
        printf("%s\n", u_errorName(status));
        return 1;
    }
    const UChar a[] = {0xe4, 0};
    const UChar b[] = {0x62, 0};
    const UCollationResult order = ucol_strcoll(collator, a, -1, b, -1);
    ucol_close(collator);
    printf("%d %d %x %d\n", PQlibVersion(), length, composed[0], order == UCOL_LESS);
    return 0;
}
)",
                                                 {QStringLiteral("libpq"), QStringLiteral("icu-i18n")});
    EXPECT_EQ(s_prefix->output(program, {}), QStringLiteral("150018 1 e9 1"));
    const QString linked = s_prefix->output(QStringLiteral("/usr/bin/ldd"), {program});
    EXPECT_FALSE(linked.contains(s_prefix->prefix())) << linked.toStdString();
    EXPECT_FALSE(linked.contains(QLatin1String("libicu"))) << linked.toStdString();
    EXPECT_FALSE(linked.contains(QLatin1String("libpq"))) << linked.toStdString();
    EXPECT_TRUE(linked.contains(QLatin1String("libc.so"))) << "ldd read the program";
}

} // namespace
} // namespace kiv
