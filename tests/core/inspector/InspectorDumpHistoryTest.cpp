#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/DataRoot.h"
#include "core/foundation/StoredJson.h"
#include "core/inspector/InspectorDumpHistory.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString preservedPrefix =
    u"Saved dump history could not be read and was preserved. New events remain in memory "
    "until you clear the saved history. "_s;

InspectorEvent eventAt(qint64 seconds, const QString &text = u"value"_s)
{
    InspectorEventPayload payload;
    payload.kind = u"dump"_s;
    payload.value = InspectorValue{text};
    return InspectorEvent(payload, QUuid::createUuid(),
                          StoredDate(QDateTime::fromSecsSinceEpoch(1'700'000'000 + seconds, Qt::UTC)));
}

mode_t modeOf(const QString &path)
{
    struct stat status = {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status.st_mode & 0777;
}

QByteArray historyFileBytes(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

class InspectorDumpHistoryTest : public testing::Test
{
protected:
    DataRoot root() const { return DataRoot(m_folder.path()); }
    QString dumps() const { return root().inspectorDumps(); }
    QString recovery() const { return root().inspectorDumpsRecovery(); }
    QString recordPath(const InspectorEvent &event) const
    {
        return dumps() + u'/' + StoredJson::uuid(event.id()) + u".json"_s;
    }

    /// A store holding `events`, saved through a first opening.
    void save(const std::vector<InspectorEvent> &events) const
    {
        const InspectorDumpHistory::Opened opened = InspectorDumpHistory::open(root());
        ASSERT_FALSE(opened.error) << opened.error->toStdString();
        for (const InspectorEvent &event : events) {
            opened.store->appendNow(event);
        }
    }

    QTemporaryDir m_folder;
};

TEST_F(InspectorDumpHistoryTest, SavesPrivatelyAndReadsBackNewestFirst)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
    const InspectorEvent older = eventAt(1);
    const InspectorEvent newer = eventAt(2);
    const InspectorEvent sameTimeA = eventAt(0);
    save({older, newer, sameTimeA});
    EXPECT_EQ(modeOf(root().file(u"inspector"_s)), 0700u);
    EXPECT_EQ(modeOf(dumps()), 0700u);
    EXPECT_EQ(modeOf(recordPath(newer)), 0600u);
    EXPECT_EQ(QDir(dumps()).entryList(QDir::Files | QDir::Hidden).size(), 3);

    const InspectorDumpHistory::Opened reopened = InspectorDumpHistory::open(root());
    EXPECT_FALSE(reopened.error);
    EXPECT_FALSE(reopened.store->isBlocked());
    ASSERT_EQ(reopened.events.size(), 3u);
    EXPECT_EQ(reopened.events[0], newer);
    EXPECT_EQ(reopened.events[1], older);
    EXPECT_EQ(reopened.events[2], sameTimeA);
    EXPECT_EQ(reopened.events[0].retainedByteCount(), newer.retainedByteCount());
}

TEST_F(InspectorDumpHistoryTest, ReadsAValueBackAsPHPSentIt)
{
    InspectorEventPayload payload;
    payload.kind = u"dump"_s;
    payload.value.value = InspectorValue::Object{{u"zeta"_s, InspectorValue{std::int64_t{42}}},
                                                 {u"alpha"_s, InspectorValue{2.5}},
                                                 {u"mid"_s, InspectorValue{u"x"_s}}};
    const InspectorEvent event(payload, QUuid::createUuid(), StoredDate(QDateTime::currentDateTimeUtc()));
    save({event});
    const InspectorDumpHistory::Opened reopened = InspectorDumpHistory::open(root());
    ASSERT_EQ(reopened.events.size(), 1u);
    EXPECT_EQ(reopened.events[0].payload().value, payload.value) << "the same keys in the same order";
    EXPECT_EQ(reopened.events[0].formattedValue(), event.formattedValue());
    EXPECT_TRUE(event.formattedValue().startsWith(u"{\n  \"zeta\": 42,"_s))
        << event.formattedValue().toStdString();
}

TEST_F(InspectorDumpHistoryTest, RefusesFilesAndFoldersThatAreNotPrivate)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
    const InspectorEvent event = eventAt(1);
    save({event});

    ::chmod(QFile::encodeName(recordPath(event)).constData(), 0644);
    InspectorDumpHistory::Opened opened = InspectorDumpHistory::open(root());
    EXPECT_EQ(opened.error,
              preservedPrefix + u"A saved dump record has invalid permissions, type, or size."_s);
    EXPECT_TRUE(opened.events.empty());
    EXPECT_TRUE(opened.store->isBlocked());
    EXPECT_TRUE(QFileInfo::exists(recordPath(event)));
    ::chmod(QFile::encodeName(recordPath(event)).constData(), 0600);

    ::chmod(QFile::encodeName(root().file(u"inspector"_s)).constData(), 0755);
    opened = InspectorDumpHistory::open(root());
    const QString folderMessage =
        u"The dump history folder must be a private directory owned by this account."_s;
    EXPECT_EQ(opened.error, preservedPrefix + folderMessage);
    EXPECT_EQ(test::outcome([&] { opened.store->clearNow(); }), folderMessage);
    EXPECT_TRUE(QFileInfo::exists(recordPath(event)));
}

TEST_F(InspectorDumpHistoryTest, RefusesLinksAndUnknownFilesWithoutChangingThem)
{
    save({eventAt(1)});
    const QString link = dumps() + u'/' + StoredJson::uuid(QUuid::createUuid()) + u".json"_s;
    test::writeFile(m_folder.filePath(u"elsewhere.json"_s), "{}", 0600);
    ASSERT_EQ(::symlink(QFile::encodeName(m_folder.filePath(u"elsewhere.json"_s)).constData(),
                        QFile::encodeName(link).constData()),
              0);
    InspectorDumpHistory::Opened opened = InspectorDumpHistory::open(root());
    EXPECT_EQ(opened.error, preservedPrefix + u"A saved dump record could not be opened safely."_s);
    ::unlink(QFile::encodeName(link).constData());

    test::writeFile(dumps() + u"/notes.txt"_s, "notes", 0600);
    opened = InspectorDumpHistory::open(root());
    EXPECT_EQ(opened.error, preservedPrefix + u"The saved dump history contains an unknown file."_s);
    EXPECT_EQ(
        test::outcome([&] { opened.store->appendNow(eventAt(3)); }),
        u"Saved dump history is unavailable. Its existing files were preserved; clear history to start a new "
        "store."_s);
    EXPECT_TRUE(QFileInfo::exists(dumps() + u"/notes.txt"_s));
}

// A write killed before its link leaves only its temporary file: a torn one is quarantined and
// never loaded, a whole one is put in place, a duplicate dropped, a conflicting one kept aside.
TEST_F(InspectorDumpHistoryTest, SettlesInterruptedWritesAtTheNextOpening)
{
    const InspectorEvent first = eventAt(1);
    const InspectorEvent second = eventAt(2);
    const InspectorEvent unlinked = eventAt(3);
    const InspectorEvent torn = eventAt(4, QString(2'000, u't'));
    save({first, second, unlinked, torn});
    const auto leaveTemporary = [this](const QByteArray &bytes) {
        const QString name = u".write-"_s + StoredJson::uuid(QUuid::createUuid());
        test::writeFile(dumps() + u'/' + name, bytes, 0600);
        return name;
    };
    // Killed mid-write: half of a record's bytes under a temporary name.
    const QByteArray tornBytes = historyFileBytes(recordPath(torn));
    QFile::remove(recordPath(torn));
    const QString tornName = leaveTemporary(tornBytes.first(tornBytes.size() / 2));
    // Killed between the flush and the link: the whole record, not yet in place.
    const QByteArray unlinkedBytes = historyFileBytes(recordPath(unlinked));
    QFile::remove(recordPath(unlinked));
    leaveTemporary(unlinkedBytes);
    // Killed after the link, before the temporary name was removed.
    leaveTemporary(historyFileBytes(recordPath(first)));

    const InspectorDumpHistory::Opened opened = InspectorDumpHistory::open(root());
    EXPECT_EQ(opened.error,
              u"KIV preserved an incomplete or conflicting dump write in its private recovery folder. "
              "Previously saved events remain available."_s);
    EXPECT_FALSE(opened.store->isBlocked());
    ASSERT_EQ(opened.events.size(), 3u);
    EXPECT_EQ(opened.events[0], unlinked);
    EXPECT_EQ(opened.events[1], second);
    EXPECT_EQ(opened.events[2], first);
    EXPECT_EQ(QDir(recovery()).entryList(QDir::Files | QDir::Hidden), QStringList{tornName + u".partial"_s});
    EXPECT_EQ(historyFileBytes(recovery() + u'/' + tornName + u".partial"_s),
              tornBytes.first(tornBytes.size() / 2));
    EXPECT_EQ(QDir(dumps()).entryList(QDir::Files | QDir::Hidden).size(), 3);

    // The next opening still loads everything and says that files wait in the recovery folder.
    const InspectorDumpHistory::Opened again = InspectorDumpHistory::open(root());
    EXPECT_EQ(again.events.size(), 3u);
    EXPECT_EQ(again.error,
              u"KIV preserved incomplete dump writes in its private recovery folder. Previously saved "
              "events remain available."_s);

    // A record torn in place (never made by this store's writes) fails the opening as a whole.
    QFile::resize(recordPath(second), 20);
    ASSERT_TRUE(QFile::setPermissions(recordPath(second), QFile::ReadOwner | QFile::WriteOwner));
    const InspectorDumpHistory::Opened damaged = InspectorDumpHistory::open(root());
    EXPECT_TRUE(damaged.events.empty());
    EXPECT_TRUE(damaged.store->isBlocked());
    EXPECT_TRUE(damaged.error->startsWith(preservedPrefix));
}

TEST_F(InspectorDumpHistoryTest, BlocksWhenTheRecoveryFolderIsFull)
{
    save({});
    for (int index = 0; index < 8; ++index) {
        test::writeFile(recovery() + u"/.write-old-"_s + QString::number(index) + u".partial"_s, "x", 0600);
    }
    ::chmod(QFile::encodeName(recovery()).constData(), 0700);
    const QString name = u".write-"_s + StoredJson::uuid(QUuid::createUuid());
    test::writeFile(dumps() + u'/' + name, "{\"schemaVersion\":", 0600);
    const InspectorDumpHistory::Opened opened = InspectorDumpHistory::open(root());
    EXPECT_TRUE(opened.store->isBlocked());
    EXPECT_TRUE(opened.error->endsWith(u"The recovery folder has reached its eight-file limit."_s))
        << opened.error->toStdString();
    EXPECT_TRUE(QFileInfo::exists(dumps() + u'/' + name));

    test::writeFile(dumps() + u"/.write-not-a-uuid"_s, "x", 0600);
    EXPECT_EQ(InspectorDumpHistory::open(root()).error,
              preservedPrefix + u"The dump history contains an unknown temporary file."_s);
}

TEST_F(InspectorDumpHistoryTest, MakesRoomByDroppingTheOldestAndRefusesOversizeEvents)
{
    const InspectorDumpHistory::Opened opened = InspectorDumpHistory::open(root());
    std::vector<InspectorEvent> saved;
    for (int index = 0; index < InspectorDumpHistory::mostFiles; ++index) {
        saved.push_back(eventAt(index));
        opened.store->appendNow(saved.back());
    }
    opened.store->appendNow(eventAt(1'000));
    EXPECT_FALSE(QFileInfo::exists(recordPath(saved.front())));
    EXPECT_TRUE(QFileInfo::exists(recordPath(saved[1])));
    EXPECT_EQ(opened.store->records().size(), std::size_t(InspectorDumpHistory::mostFiles));

    EXPECT_EQ(test::outcome([&] { opened.store->appendNow(eventAt(2'000, QString(270'000, u'x'))); }),
              u"This event exceeds the saved-history limit."_s);
    EXPECT_TRUE(opened.store->isBlocked());

    test::writeFile(recovery() + u"/.write-x.partial"_s, "x", 0600);
    ::chmod(QFile::encodeName(recovery()).constData(), 0700);
    opened.store->clearNow();
    EXPECT_TRUE(QDir(dumps()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_FALSE(QFileInfo::exists(recovery()));
    opened.store->appendNow(eventAt(3'000));
    EXPECT_EQ(InspectorDumpHistory::open(root()).events.size(), 1u);
}

} // namespace
} // namespace kiv
