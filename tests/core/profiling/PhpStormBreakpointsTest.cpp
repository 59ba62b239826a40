// Saved IDE breakpoints read from small workspace fixtures, and the routing marker that follows them.
#include "core/profiling/PhpStormBreakpoints.h"
#include "core/profiling/PhpStormBreakpointMonitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/foundation/KIVError.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString paused = QStringLiteral("Breakpoint detection paused: ");
const QString notLocal = QStringLiteral("The PhpStorm workspace must be a local file smaller than 1 MB.");
const QString unsupported =
    QStringLiteral("The PhpStorm workspace contains unsupported XML or exceeds 1 MB.");
const QString malformed = QStringLiteral(
    "The saved PhpStorm workspace is incomplete or malformed. Save it in PhpStorm and try again.");
const QString noneFound = QStringLiteral("No enabled PHP line breakpoints found.");

QByteArray breakpoint(const QByteArray &url, const QByteArray &line,
                      const QByteArray &attributes = R"(type="php-line-breakpoint" enabled="true")")
{
    return "<line-breakpoint " + attributes + "><url>" + url + "</url>\n  <line> " + line +
           " </line></line-breakpoint>";
}

QByteArray workspace(const QByteArray &breakpoints)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<project version="4"><component name="XDebuggerManager"><breakpoint-manager><breakpoints>)" +
           breakpoints + "</breakpoints></breakpoint-manager></component></project>";
}

const QByteArray index = "file://$PROJECT_DIR$/src/index.php";

class PhpStormBreakpointsTest : public ::testing::Test
{
protected:
    PhpStormBreakpointsTest()
    {
        test::writeFile(project + QStringLiteral("/src/index.php"), "<?php\n");
        test::writeFile(project + QStringLiteral("/src/a b.php"), "<?php\n");
        test::writeFile(project + QStringLiteral("/src/notes.txt"), "text");
        test::writeFile(outside.path() + QStringLiteral("/evil.php"), "<?php\n");
    }

    void saveWorkspace(const QByteArray &content)
    {
        test::writeFile(project + QStringLiteral("/.idea/workspace.xml"), content);
    }

    PhpStormBreakpointSnapshot inspect() { return PhpStormBreakpoints::inspect(project); }

    QTemporaryDir folder;
    QTemporaryDir outside;
    const QString project = QFileInfo(folder.path()).canonicalFilePath();
};

TEST_F(PhpStormBreakpointsTest, WithoutWorkspaceNothingIsFound)
{
    EXPECT_EQ(inspect(), (PhpStormBreakpointSnapshot{
                             0, QStringLiteral("No .idea/workspace.xml found in the project root.")}));
}

TEST_F(PhpStormBreakpointsTest, CountsOnlyDistinctEnabledPhpLineBreakpointsInsideTheProject)
{
    const QByteArray outsideURL = "file://" + QFile::encodeName(outside.path()) + "/evil.php";
    const QByteArray absolute = "file://" + QFile::encodeName(project) + "/src/index.php";
    struct Case
    {
        const char *name;
        QByteArray content;
        qint64 count;
    };
    const Case cases[] = {
        {"no breakpoints", workspace(""), 0},
        {"one", workspace(breakpoint(index, "3")), 1},
        {"duplicate counts once", workspace(breakpoint(index, "3") + breakpoint(index, "3")), 1},
        {"two lines", workspace(breakpoint(index, "3") + breakpoint(index, "4")), 2},
        {"line 0 and +5", workspace(breakpoint(index, "0") + breakpoint(index, "+5")), 2},
        {"bad lines",
         workspace(breakpoint(index, "-1") + breakpoint(index, "10000001") + breakpoint(index, "abc") +
                   breakpoint(index, "")),
         0},
        {"disabled", workspace(breakpoint(index, "3", R"(type="php-line-breakpoint" enabled="false")")), 0},
        {"suspend none",
         workspace(breakpoint(index, "3", R"(type="php-line-breakpoint" enabled="true" suspend="NONE")")), 0},
        {"suspend all",
         workspace(breakpoint(index, "3", R"(type="php-line-breakpoint" enabled="true" suspend="ALL")")), 1},
        {"other type", workspace(breakpoint(index, "3", R"(type="javascript" enabled="true")")), 0},
        {"percent-encoded path", workspace(breakpoint("file://$PROJECT_DIR$/src/a%20b.php", "3")), 1},
        {"absolute file URL", workspace(breakpoint(absolute, "7")), 1},
        {"localhost host",
         workspace(breakpoint("file://localhost" + QFile::encodeName(project) + "/src/index.php", "7")), 1},
        {"other host",
         workspace(breakpoint("file://example.com" + QFile::encodeName(project) + "/src/index.php", "7")), 0},
        {"outside the project", workspace(breakpoint(outsideURL, "3")), 0},
        {"escape by ..", workspace(breakpoint("file://$PROJECT_DIR$/../evil.php", "3")), 0},
        {"other extension", workspace(breakpoint("file://$PROJECT_DIR$/src/notes.txt", "3")), 0},
        {"missing file", workspace(breakpoint("file://$PROJECT_DIR$/src/gone.php", "3")), 0},
        {"outside the component",
         "<project><component name=\"Other\"><breakpoint-manager><breakpoints>" + breakpoint(index, "3") +
             "</breakpoints></breakpoint-manager></component></project>",
         0},
        {"not directly in breakpoints", workspace("<group>" + breakpoint(index, "3") + "</group>"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        saveWorkspace(c.content);
        const PhpStormBreakpointSnapshot snapshot = inspect();
        EXPECT_EQ(snapshot.count, c.count);
        if (c.count == 0) {
            EXPECT_EQ(snapshot.message, noneFound);
        }
    }
}

TEST_F(PhpStormBreakpointsTest, MessageNamesTheCountWithItsPlural)
{
    saveWorkspace(workspace(breakpoint(index, "3")));
    EXPECT_EQ(inspect().message, QStringLiteral("1 saved PHP line breakpoint detected."));
    saveWorkspace(workspace(breakpoint(index, "3") + breakpoint(index, "9")));
    EXPECT_EQ(inspect().message, QStringLiteral("2 saved PHP line breakpoints detected."));
}

TEST_F(PhpStormBreakpointsTest, RefusesDocumentsBeyondTheLimits)
{
    QByteArray deep;
    for (int i = 0; i < 65; ++i)
        deep += "<a>";
    for (int i = 0; i < 65; ++i)
        deep += "</a>";
    QByteArray wide = "<r>";
    for (int i = 0; i < 30'000; ++i)
        wide += "<e/>";
    wide += "</r>";
    struct Case
    {
        const char *name;
        QByteArray content;
        QString failure;
    };
    const Case cases[] = {
        {"65 levels", deep, malformed},
        {"30,001 elements", wide, malformed},
        {"16,385 bytes of text", "<r>" + QByteArray(16'385, 'x') + "</r>", malformed},
        {"unclosed", "<project><component>", malformed},
        {"lower-case doctype", "<!doctype project>" + workspace(breakpoint(index, "3")), unsupported},
        {"entity", "<!ENTITY x \"y\">" + workspace(""), unsupported},
        {"not UTF-8", workspace("\xff\xfe"), unsupported},
        {"1,000,001 bytes", workspace("") + QByteArray(1'000'001, ' '), notLocal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        saveWorkspace(c.content);
        EXPECT_EQ(inspect(), (PhpStormBreakpointSnapshot{0, paused + c.failure}));
    }
    // The limits themselves still pass.
    deep.clear();
    for (int i = 0; i < 64; ++i)
        deep += "<a>";
    deep += QByteArray(16'384, 'x');
    for (int i = 0; i < 64; ++i)
        deep += "</a>";
    saveWorkspace(deep);
    EXPECT_EQ(inspect().message, noneFound);
}

TEST_F(PhpStormBreakpointsTest, RefusesLinkedWorkspaces)
{
    test::writeFile(outside.path() + QStringLiteral("/.idea/workspace.xml"),
                    workspace(breakpoint(index, "3")));
    QDir().mkpath(project + QStringLiteral("/.idea"));
    ASSERT_TRUE(QFile::link(outside.path() + QStringLiteral("/.idea/workspace.xml"),
                            project + QStringLiteral("/.idea/workspace.xml")));
    EXPECT_EQ(inspect(), (PhpStormBreakpointSnapshot{0, paused + notLocal}));

    QDir(project + QStringLiteral("/.idea")).removeRecursively();
    ASSERT_TRUE(QFile::link(outside.path() + QStringLiteral("/.idea"), project + QStringLiteral("/.idea")));
    EXPECT_EQ(inspect(), (PhpStormBreakpointSnapshot{0, paused + notLocal}));
}

TEST_F(PhpStormBreakpointsTest, RefusesAFifoWithoutWaitingForAWriter)
{
    // Any program can put a FIFO where the workspace was; nothing may wait on it.
    QDir().mkpath(project + QStringLiteral("/.idea"));
    const QByteArray fifo = QFile::encodeName(project + QStringLiteral("/.idea/workspace.xml"));
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    // A writer that comes to whoever opens the FIFO for reading: a reader that waited for one is
    // let go (with an empty document) instead of hanging the test.
    std::thread writer([fifo] {
        const int descriptor = ::open(fifo.constData(), O_WRONLY);
        if (descriptor >= 0)
            ::close(descriptor);
    });
    QString refusal;
    try {
        PhpStormBreakpoints::readWorkspace(QFile::decodeName(fifo));
    } catch (const KIVError &error) {
        refusal = error.message();
    }
    EXPECT_EQ(refusal, notLocal);
    EXPECT_EQ(inspect(), (PhpStormBreakpointSnapshot{0, paused + notLocal}));
    // The writer still waits for a reader unless one came; this one lets it finish.
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    writer.join();
    ::close(reader);
}

TEST_F(PhpStormBreakpointsTest, MonitorKeepsTheMarkerWhileBreakpointsExist)
{
    const QString marker = outside.path() + QStringLiteral("/breakpoints-active");
    saveWorkspace(workspace(breakpoint(index, "3")));
    PhpStormBreakpointMonitor monitor(project, marker);
    QList<PhpStormBreakpointSnapshot> reported;
    monitor.onChange = [&](const PhpStormBreakpointSnapshot &snapshot) { reported.append(snapshot); };

    monitor.start();
    ASSERT_EQ(reported.size(), 1);
    EXPECT_EQ(reported.last().count, 1);
    QFile file(marker);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("Saved PHP breakpoints are active.\n"));
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(marker).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    monitor.refresh();
    EXPECT_EQ(reported.size(), 1) << "an unchanged result is reported once";

    saveWorkspace(workspace(""));
    ASSERT_TRUE(test::waitUntil([&] { return !QFile::exists(marker); }, std::chrono::seconds(5)));
    EXPECT_EQ(reported.last(), (PhpStormBreakpointSnapshot{0, noneFound}));

    saveWorkspace(workspace(breakpoint(index, "4")));
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(marker); }, std::chrono::seconds(5)));
    monitor.stop();
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(PhpStormBreakpointsTest, MonitorReportsAMarkerItCannotWrite)
{
    const QString marker = outside.path() + QStringLiteral("/missing-folder/breakpoints-active");
    saveWorkspace(workspace(breakpoint(index, "3")));
    PhpStormBreakpointMonitor monitor(project, marker);
    std::optional<PhpStormBreakpointSnapshot> reported;
    monitor.onChange = [&](const PhpStormBreakpointSnapshot &snapshot) { reported = snapshot; };
    monitor.refresh();
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->count, 0);
    EXPECT_TRUE(reported->message.startsWith(QStringLiteral("Breakpoint routing could not be updated: ")));
    EXPECT_FALSE(QFile::exists(marker));
}

} // namespace
} // namespace kiv
