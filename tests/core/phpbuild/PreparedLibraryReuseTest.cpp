#include "core/phpbuild/PreparedLibraryReuse.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "FixturePrefix.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/LibrarySymbolCheck.h"
#include "platform/host/HostPlatform.h"

namespace kiv {
namespace {

const QStringList requiredFiles{QStringLiteral("lib/libcurl.a"), QStringLiteral("bin/pkg-config"),
                                QStringLiteral("bin/pkg-config-real")};

QByteArray reusedFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Runs the C compiler or archiver in `folder`; a test failure when it fails.
void run(const QString &program, const QStringList &arguments, const QString &folder)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    ASSERT_TRUE(process.waitForFinished(60'000));
    ASSERT_EQ(process.exitCode(), 0) << program.toStdString() << ": "
                                     << process.readAllStandardError().toStdString();
}

/// A prepared prefix as a supplier hands it over: the pkg-config wrapper, libcurl's and libpq's
/// metadata naming the prefix, the given `lib/` files, a licence and the inventory of it all.
void writePreparedPrefix(const QString &prefix, const std::map<QString, QByteArray> &libraries)
{
    test::FixturePrefix::installPkgConfig(prefix);
    test::FixturePrefix::writeClientMetadata(prefix);
    ASSERT_TRUE(QDir().mkpath(prefix + QStringLiteral("/include")));
    ASSERT_TRUE(QDir().mkpath(prefix + QStringLiteral("/source-licenses/curl")));
    PHPConfiguration::writePrivate("licence", prefix + QStringLiteral("/source-licenses/curl/COPYING"));
    for (const auto &[name, bytes] : libraries) {
        PHPConfiguration::writePrivate(bytes, prefix + QStringLiteral("/lib/") + name);
    }
    PHPConfiguration::writePrivate(
        PreparedLibraryReuse::inventoryOf(prefix, HostPlatform::current().architecture),
        prefix + QLatin1Char('/') + PreparedLibraryReuse::inventoryName);
}

/// What reusing `from` into `target` throws, or empty when it succeeds.
QString reuseFailure(const QString &from, const QString &target)
{
    try {
        syncWait(PreparedLibraryReuse::reuseLibraries(from, target, requiredFiles, {}, {}));
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

TEST(PreparedLibraryReuse, RefusesACurlOrIDNLibraryImportingANewerCLibraryInterface)
{
    // Built here: a static archive (its undefined symbols carry no version), and a shared object
    // stored under an archive's name that imports an interface of a C library version to come.
    QTemporaryDir build;
    PHPConfiguration::writePrivate("#include <unistd.h>\nint usePipe(int *ends) { return pipe2(ends, 0); }\n",
                                   build.filePath(QStringLiteral("pipe.c")));
    PHPConfiguration::writePrivate("int future_call(void) { return 0; }\n",
                                   build.filePath(QStringLiteral("f.c")));
    PHPConfiguration::writePrivate("int future_call(void);\nint use(void) { return future_call(); }\n",
                                   build.filePath(QStringLiteral("use.c")));
    PHPConfiguration::writePrivate("GLIBC_2.99 { global: future_call; local: *; };\n",
                                   build.filePath(QStringLiteral("future.map")));
    const QString gcc = QStringLiteral("/usr/bin/gcc");
    run(gcc, {QStringLiteral("-c"), QStringLiteral("-fPIC"), QStringLiteral("pipe.c")}, build.path());
    run(QStringLiteral("/usr/bin/ar"),
        {QStringLiteral("rcs"), QStringLiteral("static.a"), QStringLiteral("pipe.o")}, build.path());
    run(gcc,
        {QStringLiteral("-shared"), QStringLiteral("-fPIC"),
         QStringLiteral("-Wl,--version-script=future.map"), QStringLiteral("-Wl,-soname,libfuture.so"),
         QStringLiteral("-o"), QStringLiteral("libfuture.so"), QStringLiteral("f.c")},
        build.path());
    run(gcc,
        {QStringLiteral("-shared"), QStringLiteral("-fPIC"), QStringLiteral("-o"), QStringLiteral("future.a"),
         QStringLiteral("use.c"), QStringLiteral("-L."), QStringLiteral("-lfuture")},
        build.path());
    const QByteArray staticArchive = reusedFile(build.filePath(QStringLiteral("static.a")));
    const QByteArray future = reusedFile(build.filePath(QStringLiteral("future.a")));
    ASSERT_FALSE(staticArchive.isEmpty());
    ASSERT_FALSE(future.isEmpty());

    const QString newest = QString::fromLatin1(LibrarySymbolCheck::oldestSupportedCLibrary);
    struct Case
    {
        const char *label;
        std::map<QString, QByteArray> libraries;
        QString failure; ///< the start of the message, or empty
    };
    const Case cases[] = {
        {"static archives pass",
         {{QStringLiteral("libcurl.a"), staticArchive}, {QStringLiteral("libidn2.a"), staticArchive}},
         {}},
        {"a prefix without libidn2.a passes", {{QStringLiteral("libcurl.a"), staticArchive}}, {}},
        {"libcurl importing a newer interface",
         {{QStringLiteral("libcurl.a"), future}},
         QStringLiteral("The cached libcurl.a uses future_call@GLIBC_2.99, which is unavailable on supported "
                        "Linux versions. Rebuild the private library with glibc ") +
             newest + QStringLiteral(" or older before reusing this prefix.")},
        {"libidn2 importing a newer interface",
         {{QStringLiteral("libcurl.a"), staticArchive}, {QStringLiteral("libidn2.a"), future}},
         QStringLiteral("The cached libidn2.a uses future_call@GLIBC_2.99")},
        {"a library nm cannot read",
         {{QStringLiteral("libcurl.a"), staticArchive}, {QStringLiteral("libidn2.a"), "not an archive\n"}},
         QStringLiteral("/usr/bin/nm: ")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir work;
        const QString prefix = work.filePath(QStringLiteral("prepared"));
        writePreparedPrefix(prefix, c.libraries);
        const QString target = work.filePath(QStringLiteral("reuse"));
        const QString message = reuseFailure(prefix, target);
        EXPECT_TRUE(message.startsWith(c.failure)) << message.toStdString();
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(message.isEmpty()) << message.toStdString();
        } else {
            EXPECT_FALSE(QFileInfo::exists(target)) << "a refused prefix is not copied";
        }
    }
}

TEST(PreparedLibraryReuse, HandsOverTheEnvironmentOfTheCopyWithEveryOldPathReplaced)
{
    // The prefix is given through a link whose path is the start of the resolved one, so the
    // longer path must be replaced first.
    QTemporaryDir work;
    const QString real = work.filePath(QStringLiteral("pre-real"));
    const QString given = work.filePath(QStringLiteral("pre"));
    writePreparedPrefix(
        real, {{QStringLiteral("libcurl.a"), "!<arch>\n"},
               {QStringLiteral("fixture.mk"), (QStringLiteral("given=") + given +
                                               QStringLiteral("/lib real=") + real + QStringLiteral("/lib\n"))
                                                  .toUtf8()}});
    // Outside the four library folders a prefix may hold links; the copy keeps them as links.
    ASSERT_TRUE(QFile::link(QStringLiteral("lib"), real + QStringLiteral("/lib64")));
    ASSERT_TRUE(QFile::link(real, given));

    const ManagedPHPDependencyBuilder::Prepared prepared = syncWait(PreparedLibraryReuse::reuseLibraries(
        given, work.filePath(QStringLiteral("target")), requiredFiles, {}, {}));
    const QString copy = work.filePath(QStringLiteral("target/prefix"));
    EXPECT_EQ(prepared.prefix, copy);
    EXPECT_EQ(
        reusedFile(copy + QStringLiteral("/lib/fixture.mk")),
        (QStringLiteral("given=") + copy + QStringLiteral("/lib real=") + copy + QStringLiteral("/lib\n"))
            .toUtf8());
    EXPECT_TRUE(QFileInfo(copy + QStringLiteral("/lib64")).isSymLink());

    const EnvironmentMap &environment = prepared.environment;
    EXPECT_EQ(prepared.pkgConfig, copy + QStringLiteral("/bin/pkg-config"));
    EXPECT_EQ(environment.at(QStringLiteral("PKG_CONFIG")), prepared.pkgConfig);
    const std::pair<const char *, QString> expected[] = {
        {"CURL_CFLAGS", QStringLiteral("-I") + copy + QStringLiteral("/include/curl")},
        {"CURL_LIBS", QStringLiteral("-L") + copy + QStringLiteral("/lib -lcurl -lz")},
        {"PGSQL_LIBS",
         QStringLiteral("-L") + copy + QStringLiteral("/lib -lpq -lpgcommon_shlib -lpgport_shlib -lm")},
        {"PGSQL_CFLAGS", QStringLiteral("-I") + copy + QStringLiteral("/include")},
        {"CPPFLAGS", QStringLiteral("-I") + copy + QStringLiteral("/include")},
        {"LDFLAGS", QStringLiteral("-L") + copy + QStringLiteral("/lib")},
        {"PKG_CONFIG_LIBDIR", copy + QStringLiteral("/lib/pkgconfig")},
        {"LIBXML_CFLAGS", QStringLiteral("-I/usr/include/libxml2")},
        {"LIBXML_LIBS", QStringLiteral("-lxml2")},
        {"XSL_LIBS", QStringLiteral("-lxslt -lxml2")},
    };
    for (const auto &[name, value] : expected) {
        EXPECT_EQ(environment.at(QString::fromLatin1(name)), value) << name;
    }
    for (const auto &[name, value] : environment) {
        EXPECT_FALSE(value.contains(given)) << name.toStdString() << " names the prepared prefix";
    }
}

} // namespace
} // namespace kiv
