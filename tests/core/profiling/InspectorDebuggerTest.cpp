#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/profiling/InspectorCaptureCatalog.h"
#include "core/profiling/InspectorDebugger.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

void setModified(const QString &path, const QDateTime &when)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

TEST(InspectorDebuggerTest, WritesXdebugSettingsAndQuotedCommandLines)
{
    const QString tail =
        u"xdebug.mode=debug,develop\nxdebug.start_with_request=trigger\nxdebug.client_host=127.0.0.1\n"
        u"xdebug.client_port=9003\nxdebug.discover_client_host=0"_s;
    const QString comment = u"; KIV local debugging. Add to the selected PHP runtime's configuration.\n"_s;
    EXPECT_EQ(InspectorDebugger::configuration(std::nullopt, 9003), comment + tail);
    EXPECT_EQ(InspectorDebugger::configuration(u"C:\\x\"y.so"_s, 9003),
              comment + u"zend_extension=\"C:\\\\x\\\"y.so\"\n"_s + tail);
    for (const QString &path : {u"/a\nb.so"_s, u"/a\r\nb.so"_s, u"/a\0b.so"_s}) {
        EXPECT_EQ(InspectorDebugger::configuration(path, 9003), comment + tail);
    }
    EXPECT_EQ(
        InspectorDebugger::command(u"/usr/bin/php"_s, std::nullopt, u"/srv/O'Brien's app"_s),
        u"cd '/srv/O'\\''Brien'\\''s app'\nXDEBUG_TRIGGER=1 '/usr/bin/php' -d xdebug.mode=debug,develop -d "
        u"xdebug.start_with_request=trigger -d xdebug.client_host=127.0.0.1 -d xdebug.client_port=9003 artisan test"_s);
    EXPECT_TRUE(
        InspectorDebugger::command(u"php"_s, u"/x.so"_s, u"/p"_s).contains(u" -d 'zend_extension=/x.so' "_s));
}

TEST(InspectorDebuggerTest, ProbesTheRealPHP)
{
    const auto environment = [](QString, CancellationToken) -> QCoro::Task<EnvironmentMap> {
        co_return EnvironmentMap();
    };
    const InspectorPHPDiagnostics php =
        test::awaitWithin(InspectorDebugger::inspect(u"/usr/bin/php8.2"_s, environment));
    EXPECT_TRUE(php.version.startsWith(u"8.2."_s));
    EXPECT_TRUE(php.modules.contains(u"Core"_s));
    EXPECT_FALSE(php.extensionDirectory.isEmpty());

    // A startup warning before the document, or a document of another shape: one sentence, never
    // the JSON library's words.
    const char *const outputs[] = {
        "echo 'PHP Warning:  Failed loading kiv_does_not_exist.so'\necho '{}'\n",
        "echo '{\"version\":8,\"extensionDirectory\":\"/x\",\"modules\":[]}'\n",
        "echo '{\"version\":\"8.2.0\",\"extensionDirectory\":\"/x\"}'\n",
    };
    QTemporaryDir folder;
    const QString noisy = folder.filePath(u"php"_s);
    for (const char *output : outputs) {
        SCOPED_TRACE(output);
        QFile::remove(noisy);
        test::writeFile(noisy, QByteArray("#!/bin/sh\n") + output, 0755);
        EXPECT_EQ(test::awaitOutcome(InspectorDebugger::inspect(noisy, environment)),
                  u"PHP returned an unreadable response."_s);
    }
}

/// Counts the opens of files in one folder, as the kernel reports them.
int opensIn(int watch)
{
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char *at = buffer; at < buffer + got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(at);
            count += (event->mask & IN_OPEN) != 0 && event->len > 0 ? 1 : 0;
            at += sizeof(inotify_event) + event->len;
        }
    }
    return count;
}

TEST(InspectorCaptureCatalogTest, ListsCapturesNewestFirstAndTestsOnlyChangedOnes)
{
    QTemporaryDir folder;
    const QDateTime then = QDateTime::currentDateTime().addSecs(-600);
    const QString finished = folder.filePath(u"cachegrind.out.10"_s);
    test::writeFile(finished, "events: Time\nfn=main\n1 1\nsummary: 1\n");
    test::writeFile(folder.filePath(u"cachegrind.out.9"_s), "events: Time\n");
    test::writeFile(folder.filePath(u"trace.XT"_s), "x");
    test::writeFile(folder.filePath(u"cachegrind.out.2.gz"_s), "x");
    test::writeFile(folder.filePath(u"notes.md"_s), "x");
    ASSERT_TRUE(QDir(folder.path()).mkdir(u"run.out"_s));
    for (const QString &name : {u"cachegrind.out.10"_s, u"cachegrind.out.9"_s}) {
        setModified(folder.filePath(name), then);
    }
    setModified(folder.filePath(u"cachegrind.out.2.gz"_s), then.addSecs(-60));

    InspectorCaptureCatalog catalog;
    const std::vector<InspectorCaptureFile> first = catalog.files(folder.path());
    QStringList names;
    QStringList complete;
    for (const InspectorCaptureFile &file : first) {
        names << QFileInfo(file.path).fileName();
        if (file.isComplete) {
            complete << QFileInfo(file.path).fileName();
        }
    }
    EXPECT_EQ(names, (QStringList{u"trace.XT"_s, u"cachegrind.out.10"_s, u"cachegrind.out.9"_s,
                                  u"cachegrind.out.2.gz"_s}));
    EXPECT_EQ(complete, QStringList{u"cachegrind.out.10"_s});

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(watch, QFile::encodeName(folder.path()).constData(), IN_OPEN);
    EXPECT_EQ(catalog.files(folder.path()), first);
    EXPECT_EQ(opensIn(watch), 0) << "an unchanged capture is not read again";
    test::writeFile(folder.filePath(u"cachegrind.out.9"_s), "events: Time\nfn=main\n1 1\nsummary: 1\n");
    const std::vector<InspectorCaptureFile> again = catalog.files(folder.path());
    EXPECT_EQ(opensIn(watch) > 0, true);
    EXPECT_TRUE(std::any_of(again.begin(), again.end(), [](const InspectorCaptureFile &file) {
        return file.path.endsWith(u"cachegrind.out.9"_s) && file.isComplete;
    }));
    ::close(watch);
    EXPECT_TRUE(catalog.files(folder.filePath(u"missing"_s)).empty());
    EXPECT_TRUE(InspectorDebugger::profileFiles(folder.filePath(u"missing"_s)).isEmpty());
}

} // namespace
} // namespace kiv
