#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/foundation/KIVError.h"
#include "core/inspector/InspectorLogReader.h"
#include "core/inspector/InspectorLogs.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
using namespace Qt::StringLiterals;
namespace {

struct Split
{
    QString level;
    QString text;
};

std::vector<Split> split(const QString &text)
{
    std::vector<Split> entries;
    for (const InspectorLogEntry &entry : InspectorLogs::parse(text)) {
        entries.push_back({entry.level, entry.text});
    }
    return entries;
}

bool operator==(const Split &first, const Split &second)
{
    return first.level == second.level && first.text == second.text;
}

void PrintTo(const Split &entry, std::ostream *stream)
{
    *stream << entry.level.toStdString() << ": " << entry.text.toStdString();
}

TEST(InspectorLogsTest, SplitsEntriesAndReadsTheirLevels)
{
    const QString trace =
        QStringLiteral("[2026-12-15 10:00:00] local.ERROR: boom\n[stacktrace]\n#0 /srv/app/x.php(3)\n\"}");
    const std::vector<std::pair<QString, std::vector<Split>>> cases{
        {trace + QStringLiteral("\n[2026-12-15 10:00:01] local.INFO: next"),
         {{u"ERROR"_s, trace}, {u"INFO"_s, u"[2026-12-15 10:00:01] local.INFO: next"_s}}},
        {u"PHP Warning:  Undefined variable"_s, {{u"OUTPUT"_s, u"PHP Warning:  Undefined variable"_s}}},
        {u"warning: disk full"_s, {{u"WARNING"_s, u"warning: disk full"_s}}},
        {u"[WARNING] retrying after an ERROR 500"_s,
         {{u"ERROR"_s, u"[WARNING] retrying after an ERROR 500"_s}}},
        // A continuation shape opens the first entry when nothing is pending.
        {u"  indented first\n#1 frame"_s, {{u"OUTPUT"_s, u"  indented first\n#1 frame"_s}}},
        // Plain lines are entries of their own, timestamp or not.
        {u"one\ntwo"_s, {{u"OUTPUT"_s, u"one"_s}, {u"OUTPUT"_s, u"two"_s}}},
        // Blank lines stay with the entry before them; leading ones vanish.
        {u"\n\nfirst\n\nsecond\n"_s, {{u"OUTPUT"_s, u"first\n"_s}, {u"OUTPUT"_s, u"second\n"_s}}},
        {u"a\r\nb\r\n"_s, {{u"OUTPUT"_s, u"a\r"_s}, {u"OUTPUT"_s, u"b\r\n"_s}}},
        // Neither a word at the line's end nor one without its closing mark counts.
        {u"at .ERROR\nsay [ALERT\nCRITICAL"_s,
         {{u"OUTPUT"_s, u"at .ERROR"_s}, {u"OUTPUT"_s, u"say [ALERT"_s}, {u"OUTPUT"_s, u"CRITICAL"_s}}},
        {QString(), {}},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(split(text), expected) << text.toStdString();
    }

    QStringList many;
    for (int index = 0; index < 2'500; ++index) {
        many << QStringLiteral("[2026-12-15 10:00:00] local.DEBUG: %1").arg(index);
    }
    const std::vector<InspectorLogEntry> kept = InspectorLogs::parse(many.join(u'\n'));
    ASSERT_EQ(kept.size(), 2'000u);
    EXPECT_EQ(kept.front().id, 500);
    EXPECT_EQ(kept.back().id, 2'499);
    EXPECT_EQ(InspectorLogs::parse(QString(500, u'x')).front().headline, QString(400, u'x'));
}

class InspectorLogFiles : public ::testing::Test
{
protected:
    QString file(const QString &name, const QByteArray &content) const
    {
        const QString path = m_folder.filePath(name);
        test::writeFile(path, content);
        return path;
    }

    QTemporaryDir m_folder;
};

TEST_F(InspectorLogFiles, ReadsABoundedTailOfWholeLines)
{
    const QString empty = file(u"empty.log"_s, "");
    const InspectorLogSnapshot nothing = InspectorLogs::read(empty, 100);
    EXPECT_TRUE(nothing.entries.empty());
    EXPECT_FALSE(nothing.truncated);
    EXPECT_EQ(nothing.bytesRead, 0);

    const QString lines = file(u"lines.log"_s, "first\nsecond\n"); // 13 bytes
    const InspectorLogSnapshot whole = InspectorLogs::read(lines, 13);
    EXPECT_FALSE(whole.truncated);
    EXPECT_EQ(whole.entries.size(), 2u);
    const InspectorLogSnapshot tail = InspectorLogs::read(lines, 12);
    EXPECT_TRUE(tail.truncated);
    EXPECT_EQ(tail.bytesRead, 12);
    ASSERT_EQ(tail.entries.size(), 1u) << "the cut first line is dropped";
    EXPECT_EQ(tail.entries.front().text, u"second\n"_s);
    EXPECT_EQ(InspectorLogs::read(file(u"one.log"_s, "no line feed"), 4).entries.front().text, u"feed"_s);
    EXPECT_EQ(InspectorLogs::read(lines, 0).bytesRead, 1);
    EXPECT_EQ(test::outcome([&] { InspectorLogs::read(m_folder.filePath(u"gone.log"_s), 10); }),
              u"system error"_s);

    // A 3 MB framework log: the newest 2,000 entries of the app's 500 KB window, with levels.
    QByteArray big;
    for (int index = 0; big.size() < 3'000'000; ++index) {
        big += QStringLiteral("[2026-12-15 10:00:00] local.%1: entry %2\n")
                   .arg(index % 2 == 0 ? u"ERROR"_s : u"INFO"_s)
                   .arg(index)
                   .toUtf8();
    }
    const InspectorLogSnapshot latest = InspectorLogs::read(file(u"laravel.log"_s, big), 500'000);
    ASSERT_EQ(latest.entries.size(), 2'000u);
    EXPECT_TRUE(latest.truncated);
    EXPECT_EQ(latest.bytesRead, 500'000);
    const InspectorLogEntry &last = latest.entries.back();
    EXPECT_TRUE(big.endsWith(last.text.toUtf8()));
    EXPECT_EQ(last.level, last.text.contains(u"ERROR"_s) ? u"ERROR"_s : u"INFO"_s);
}

TEST_F(InspectorLogFiles, ListsRegularLogFilesNewestNameFirst)
{
    for (const QString &name :
         {u"a.log"_s, u"b.LOG"_s, u".hidden.log"_s, u"c.txt"_s, u"x.log.1"_s, u"laravel-2026-12-02.log"_s,
          u"laravel-2026-12-15.log"_s, u"worker-9.log"_s, u"worker-10.log"_s}) {
        file(name, "x");
    }
    ASSERT_TRUE(QDir(m_folder.path()).mkdir(u"d.log"_s));
    QStringList names;
    for (const QString &path : InspectorLogs::files(m_folder.path())) {
        names << QFileInfo(path).fileName();
    }
    EXPECT_EQ(names, (QStringList{u"worker-10.log"_s, u"worker-9.log"_s, u"laravel-2026-12-15.log"_s,
                                  u"laravel-2026-12-02.log"_s, u"a.log"_s}));
    EXPECT_TRUE(InspectorLogs::files(m_folder.filePath(u"missing"_s)).isEmpty());
}

/// Counts the opens of one file by anyone, as the kernel reports them.
class OpenWatch
{
public:
    explicit OpenWatch(const QString &path)
        : m_descriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        inotify_add_watch(m_descriptor, QFile::encodeName(path).constData(), IN_OPEN);
    }
    ~OpenWatch() { ::close(m_descriptor); }
    int opens() const
    {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(m_descriptor, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    }

private:
    int m_descriptor;
};

TEST_F(InspectorLogFiles, ReadsAgainOnlyWhenTheFileChanged)
{
    const QString path = file(u"app.log"_s, "first\n");
    InspectorLogReader reader(500'000);
    ASSERT_TRUE(reader.readIfChanged(path, false));
    const QUuid published = reader.current()->generation;
    {
        const OpenWatch watch(path);
        EXPECT_FALSE(reader.readIfChanged(path, false));
        EXPECT_EQ(watch.opens(), 0) << "an unchanged file costs a status query, never an open";
        EXPECT_TRUE(reader.readIfChanged(path, true));
        EXPECT_EQ(watch.opens(), 1);
    }
    EXPECT_NE(reader.current()->generation, published);

    // An append, a touch, and a same-size replacement with another inode all count as changes.
    test::writeFile(path, "first\nsecond\n");
    EXPECT_EQ(reader.readIfChanged(path, false)->entries.size(), 2u);
    QFile touched(path);
    ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
    ASSERT_TRUE(
        touched.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    touched.close();
    EXPECT_TRUE(reader.readIfChanged(path, false));
    const QString twin = file(u"twin"_s, "first\nsecond\n");
    ASSERT_TRUE(::rename(QFile::encodeName(twin).constData(), QFile::encodeName(path).constData()) == 0);
    EXPECT_TRUE(reader.readIfChanged(path, false));
    EXPECT_FALSE(reader.readIfChanged(path, false));

    // A deleted file publishes an empty snapshot once (again with force).
    ASSERT_TRUE(QFile::remove(path));
    const std::optional<InspectorLogSnapshot> missing = reader.readIfChanged(path, false);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, InspectorLogSnapshot{});
    EXPECT_FALSE(reader.readIfChanged(path, false));
    EXPECT_TRUE(reader.readIfChanged(path, true));
    test::writeFile(path, "back\n");
    EXPECT_EQ(reader.readIfChanged(path, false)->entries.size(), 1u);

    // A folder is refused and the last snapshot stays.
    const QUuid before = reader.current()->generation;
    EXPECT_EQ(test::outcome([&] { reader.readIfChanged(m_folder.path(), false); }),
              u"Choose a regular log file."_s);
    EXPECT_EQ(reader.current()->generation, before);
    auto background =
        InspectorLogReader::readIfChangedInBackground(std::make_shared<InspectorLogReader>(100), path, false);
    EXPECT_EQ(test::awaitWithin(std::move(background))->entries.front().text, u"back\n"_s);
}

} // namespace
} // namespace kiv
