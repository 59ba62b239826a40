#include "core/phpbuild/PHPBuildTools.h"

#include <iostream>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "BuildSourceOrigin.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SyncWait.h"
#include "core/phpbuild/CompilerEnvironment.h"
#include "core/phpbuild/ManagedPHPDependencyBuilder.h"
#include "core/phpbuild/StaticLibraryRecipes.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::BuildSourceOrigin;

QString run(const QString &program, const QStringList &arguments, const QString &folder,
            const EnvironmentMap &environment)
{
    QProcess process;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : environment) {
        variables.insert(name, value);
    }
    process.setProcessEnvironment(variables);
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60'000) || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << process.readAll().toStdString();
        return {};
    }
    return QString::fromUtf8(process.readAll());
}

TEST(PHPBuildTools, ConfiguresMakesAndInstallsM4ThenAutoconfUnderThePrefixPath)
{
    const std::vector<PHPBuildTools::Tool> tools = PHPBuildTools::tools();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, QStringLiteral("m4")) << "autoconf's configure needs the m4 built before it";
    EXPECT_EQ(tools[1].name, QStringLiteral("autoconf"));

    struct Expected
    {
        QString program;
        QStringList arguments;
        const char *name;
        double timeout;
    };
    const QString prefix = QStringLiteral("/w/tools");
    const QString make = QStringLiteral("/usr/bin/make");
    const QStringList parallel{QStringLiteral("-j"), ManagedPHPDependencyBuilder::jobs()};
    const QStringList install{QStringLiteral("install")};
    const Expected expected[] = {
        {QStringLiteral("/w/tool-sources/m4/m4-1.4.19/configure"),
         {QStringLiteral("--prefix=/w/tools")},
         "m4-configure",
         180},
        {make, parallel, "m4-make", 300},
        {make, install, "m4-install", 120},
        {QStringLiteral("/w/tool-sources/autoconf/autoconf-2.71/configure"),
         {QStringLiteral("--prefix=/w/tools")},
         "autoconf-configure",
         180},
        {make, {QStringLiteral("-j"), QStringLiteral("1")}, "autoconf-make", 300},
        {make, install, "autoconf-install", 120},
    };
    std::vector<PHPBuildTools::Step> steps;
    for (const PHPBuildTools::Tool &tool : tools) {
        const QString tree =
            QStringLiteral("/w/tool-sources/") + tool.name + QLatin1Char('/') + tool.topDirectory;
        for (const PHPBuildTools::Step &step : PHPBuildTools::steps(tool, tree, prefix)) {
            steps.push_back(step);
        }
    }
    ASSERT_EQ(steps.size(), std::size(expected));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(steps[i].program, expected[i].program);
        EXPECT_EQ(steps[i].arguments, expected[i].arguments);
        EXPECT_EQ(steps[i].name, QString::fromLatin1(expected[i].name));
        EXPECT_EQ(steps[i].timeout, expected[i].timeout);
    }

    const EnvironmentMap given{{QStringLiteral("PATH"), QStringLiteral("/opt/homebrew/bin:/usr/bin")},
                               {QStringLiteral("M4"), QStringLiteral("m4")},
                               {QStringLiteral("CFLAGS"), QStringLiteral("-O2")}};
    const EnvironmentMap environment = PHPBuildTools::stepEnvironment(given, prefix);
    EXPECT_EQ(environment, (EnvironmentMap{{QStringLiteral("PATH"),
                                            QStringLiteral("/w/tools/bin:/usr/bin:/bin:/usr/sbin:/sbin")},
                                           {QStringLiteral("M4"), QStringLiteral("m4")},
                                           {QStringLiteral("CFLAGS"), QStringLiteral("-O2")}}));
    EXPECT_EQ(PHPBuildTools::stepEnvironment({}, prefix).at(QStringLiteral("PATH")),
              QStringLiteral("/w/tools/bin:/usr/bin:/bin:/usr/sbin:/sbin"))
        << "a PATH is set even when none was given";
}

class PHPBuildToolsOrigin : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_sources.ok()) {
            GTEST_SKIP() << m_sources.problem().toStdString();
        }
        m_environment = CompilerEnvironment::entries(CompilerEnvironment::systemRoot, QString());
    }

    PHPBuildDownloads downloads() const
    {
        return m_sources.downloads(m_work.filePath(QStringLiteral("state")));
    }
    QString directory() const { return m_work.filePath(QStringLiteral("build")); }
    int requests(const PHPBuildTools::Tool &tool)
    {
        return m_sources.origin().requestCount(QUrl(tool.url).path(),
                                               StaticLibraryRecipes::debianArchiveHost);
    }

    BuildSourceOrigin m_sources;
    QTemporaryDir m_work;
    EnvironmentMap m_environment;
};

TEST_F(PHPBuildToolsOrigin, BuildsTheRealToolsThatThenRegenerateAConfigureScript)
{
    QElapsedTimer timer;
    timer.start();
    const QString prefix = syncWait(PHPBuildTools::buildTools(directory(), m_environment, downloads(), {}));
    std::cout << "m4 and autoconf built in " << timer.elapsed() / 1000.0 << " s\n";
    EXPECT_EQ(prefix, directory() + QStringLiteral("/tools"));
    EXPECT_EQ(QDir(directory() + QStringLiteral("/logs")).entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("autoconf-configure.log"), QStringLiteral("autoconf-install.log"),
                           QStringLiteral("autoconf-make.log"), QStringLiteral("m4-configure.log"),
                           QStringLiteral("m4-install.log"), QStringLiteral("m4-make.log")}));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                            QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_EQ(QFile(directory() + QStringLiteral("/tool-build/m4")).permissions() & others, 0)
        << "build folders are owner-only";

    const EnvironmentMap path = PHPBuildTools::stepEnvironment(m_environment, prefix);
    EXPECT_TRUE(run(prefix + QStringLiteral("/bin/m4"), {QStringLiteral("--version")}, m_work.path(), path)
                    .startsWith(QStringLiteral("m4 (GNU M4) 1.4.19\n")));
    EXPECT_TRUE(
        run(prefix + QStringLiteral("/bin/autoconf"), {QStringLiteral("--version")}, m_work.path(), path)
            .startsWith(QStringLiteral("autoconf (GNU Autoconf) 2.71\n")));

    // The installed autoconf turns a configure.ac into a configure script that runs, with the
    // environment's bare M4 found on the prefix's PATH.
    const QString project = m_work.filePath(QStringLiteral("project"));
    test::writeFile(project + QStringLiteral("/configure.ac"),
                    "AC_INIT([probe], [1.0])\nAC_MSG_NOTICE([m4 made this])\nAC_OUTPUT\n");
    run(QStringLiteral("autoconf"), {}, project, path);
    EXPECT_TRUE(run(QStringLiteral("/bin/sh"), {QStringLiteral("./configure")}, project, path)
                    .contains(QStringLiteral("m4 made this")));

    // Both archives came once from the origin and stay in the download cache by digest.
    for (const PHPBuildTools::Tool &tool : PHPBuildTools::tools()) {
        EXPECT_EQ(requests(tool), 1) << tool.name.toStdString();
        EXPECT_TRUE(PHPBuildDownload::isCached(downloads().root, tool.sha256, 8'000'000));
    }
}

TEST_F(PHPBuildToolsOrigin, AFailedM4StepStopsBeforeAutoconfIsFetched)
{
    // An m4 source whose configure fails, served where Debian's pool would have it.
    const QString staging = m_work.filePath(QStringLiteral("staging"));
    test::writeFile(staging + QStringLiteral("/m4-0/configure"),
                    "#!/bin/sh\necho broken source >&2\nexit 1\n", 0755);
    const QString archive = m_work.filePath(QStringLiteral("m4-0.tar.gz"));
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("/bin/tar"), {QStringLiteral("-czf"), archive, QStringLiteral("-C"),
                                                       staging, QStringLiteral("m4-0")}),
        0);
    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const QString path = QStringLiteral("/debian/pool/main/m/m4/m4_0.orig.tar.gz");
    m_sources.origin().publish(path, bytes);

    std::vector<PHPBuildTools::Tool> tools = PHPBuildTools::tools();
    tools[0] = {.name = QStringLiteral("m4"),
                .version = QStringLiteral("0"),
                .sha256 = Sha256::hexDigest(bytes),
                .url = StaticLibraryRecipes::debianPool(QStringLiteral("m/m4/m4_0.orig.tar.gz")),
                .topDirectory = QStringLiteral("m4-0")};
    QString message;
    try {
        syncWait(PHPBuildTools::buildTools(directory(), m_environment, downloads(), {}, tools));
    } catch (const KIVError &error) {
        message = error.message();
    }
    EXPECT_EQ(message, QStringLiteral("PHP preparation failed during m4-configure.\n\nbroken source\n"));
    EXPECT_EQ(requests(tools[1]), 0);
    EXPECT_FALSE(QFileInfo::exists(directory() + QStringLiteral("/tool-sources/autoconf")));
    EXPECT_EQ(QDir(directory() + QStringLiteral("/logs")).entryList(QDir::Files),
              QStringList{QStringLiteral("m4-configure.log")});
}

} // namespace
} // namespace kiv
