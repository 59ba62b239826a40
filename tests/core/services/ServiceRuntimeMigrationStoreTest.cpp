#include "core/services/engines/ServiceRuntimeMigrationStore.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/engines/ServiceEngine.h"
#include "core/services/engines/ServiceRuntimeMigrationState.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Store = ServiceRuntimeMigrationStore;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString failureOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const std::exception &error) {
        const auto *kivError = dynamic_cast<const KIVError *>(&error);
        return kivError ? kivError->message() : QString::fromUtf8(error.what());
    }
    return {};
}

ino_t inodeOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

ServiceRuntimeBinding legacy(const QString &version, const QString &line)
{
    return {.packageID = std::nullopt,
            .kind = ServiceKind::postgresql,
            .version = version,
            .compatibilityLine = line,
            .legacyExecutable = u"/usr/lib/postgresql/15/bin/postgres"_s,
            .legacySHA256 = QString(64, u'a')};
}

ServiceRuntimeBinding signedPackage(ServiceKind kind, const QString &version, const QString &line)
{
    return {.packageID = u"package-"_s + version,
            .kind = kind,
            .version = version,
            .compatibilityLine = line,
            .legacyExecutable = std::nullopt,
            .legacySHA256 = std::nullopt};
}

class ServiceRuntimeMigrationStoreTest : public testing::Test
{
public:
    ServiceRuntimeMigrationStoreTest()
    {
        test::writeFile(m_folder + u"/data/PG_VERSION"_s, "15\n");
        test::writeFile(m_folder + u"/data/base/1/table"_s, "original rows");
        test::writeFile(m_folder + u"/engine.json"_s, m_engine, 0600);
        ServiceRuntimeRecordStore::write(nlohmann::json(m_source), ServiceRuntimeRecordStore::bindingName,
                                         m_folder);
        m_originalInode = inodeOf(data());
    }
    QString data() const { return m_folder + u"/data"_s; }
    QString path(const QString &name) const { return m_folder + u'/' + name; }
    Store::Journal prepare() const { return Store::prepare(m_folder, m_source, m_target, {}); }
    std::optional<ServiceRuntimeBinding> binding() const
    {
        const auto record = ServiceRuntimeRecordStore::read(ServiceRuntimeRecordStore::bindingName, m_folder);
        return record ? std::optional(record->get<ServiceRuntimeBinding>()) : std::nullopt;
    }
    QStringList archives() const
    {
        return QDir(path(u"runtime-migrations"_s)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }
    /// The original data, engine record and binding are back, and the journal says so.
    void expectOriginalState() const
    {
        EXPECT_EQ(inodeOf(data()), m_originalInode);
        EXPECT_EQ(contents(data() + u"/base/1/table"_s), "original rows");
        EXPECT_EQ(contents(path(u"engine.json"_s)), m_engine);
        EXPECT_EQ(binding(), m_source);
        EXPECT_EQ(Store::readJournal(m_folder)->phase, Store::Phase::rolledBack);
    }

    QTemporaryDir m_root;
    QString m_folder = m_root.path() + u"/services/0F0E0D0C-0000-4000-8000-000000000001"_s;
    QByteArray m_engine = R"({"compatibilityLine":"15","kind":"postgresql","version":"15.4"})";
    ServiceRuntimeBinding m_source = legacy(u"15.4"_s, u"15"_s);
    ServiceRuntimeBinding m_target = signedPackage(ServiceKind::postgresql, u"15.8"_s, u"15"_s);
    ino_t m_originalInode = 0;
};

TEST_F(ServiceRuntimeMigrationStoreTest, AKillAtAnyStepOfAnUpgradeIsRolledBackToTheUntouchedOriginal)
{
    struct Case
    {
        const char *label;
        std::function<void(ServiceRuntimeMigrationStoreTest &)> steps;
    };
    const auto tried = [](ServiceRuntimeMigrationStoreTest &test) {
        // The new server rewrote the copy and its engine record before the crash.
        test::writeFile(test.data() + u"/base/1/table"_s, "upgraded rows");
        test::writeFile(test.path(u"engine.json"_s),
                        R"({"compatibilityLine":"15","kind":"postgresql","version":"15.8"})");
    };
    const Case cases[] = {
        {"after preparing", [](auto &test) { test.prepare(); }},
        {"between the two moves of activation",
         [](auto &test) {
             const Store::Journal journal = test.prepare();
             QDir().rename(test.data(),
                           test.path(u"runtime-migrations/"_s + journal.id + u"/original-data"_s));
         }},
        {"while the new server tested the copy",
         [tried](auto &test) {
             Store::activate(test.prepare(), test.m_folder);
             tried(test);
         }},
        {"before the commit's last write",
         [tried](auto &test) {
             Store::activate(test.prepare(), test.m_folder);
             tried(test);
             ServiceRuntimeRecordStore::write(nlohmann::json(test.m_target),
                                              ServiceRuntimeRecordStore::bindingName, test.m_folder);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::crashAfter([&] { c.steps(*this); });
        const std::optional<Store::Journal> left = Store::readJournal(m_folder);
        ASSERT_TRUE(left && left->isUnfinished());
        Store::rollback(m_folder);
        expectOriginalState();
        // Running it again is harmless.
        Store::rollback(m_folder);
        expectOriginalState();
    }
    // The last tried copy that had become the data was kept aside; each new attempt drops the
    // copies of those before it.
    int keptAside = 0;
    for (const QString &archive : archives()) {
        keptAside +=
            QDir(path(u"runtime-migrations/"_s + archive)).entryList({u"failed-data-*"_s}, QDir::Dirs).size();
    }
    EXPECT_EQ(archives().size(), 1);
    EXPECT_EQ(keptAside, 1);
}

TEST_F(ServiceRuntimeMigrationStoreTest, ACommittedUpgradeKeepsTheTestedCopyAndRecordsTheTarget)
{
    Store::writeFailure(u"Runtime upgrade did not finish. Earlier."_s, m_folder);
    const Store::Journal testing = Store::activate(prepare(), m_folder);
    const ino_t copy = inodeOf(data());
    EXPECT_NE(copy, m_originalInode);
    Store::commit(testing, m_folder);
    EXPECT_EQ(inodeOf(data()), copy);
    EXPECT_EQ(binding(), m_target);
    EXPECT_EQ(Store::readJournal(m_folder)->phase, Store::Phase::committed);
    EXPECT_FALSE(QFile::exists(path(Store::failureName)));
    EXPECT_EQ(contents(path(u"runtime-policy.json"_s)).simplified(), QByteArray(R"({ "schemaVersion": 1 })"));
    EXPECT_EQ(nlohmann::json::parse(contents(path(u"engine.json"_s)).toStdString()),
              nlohmann::json::parse(R"({"compatibilityLine":"15","kind":"postgresql","version":"15.8"})"));
    EXPECT_EQ(inodeOf(path(u"runtime-migrations/"_s + testing.id + u"/original-data"_s)), m_originalInode);
    // A finished journal is no recovery: rolling back changes nothing.
    Store::rollback(m_folder);
    EXPECT_EQ(binding(), m_target);

    // A finished journal does not stop the next preparation; an unfinished one does.
    const Store::Journal next =
        Store::prepare(m_folder, m_target, signedPackage(ServiceKind::postgresql, u"15.9"_s, u"15"_s), {});
    EXPECT_EQ(failureOf([&] { Store::prepare(m_folder, m_target, m_target, {}); }),
              u"Finish recovering the interrupted runtime upgrade before trying again."_s);
    EXPECT_EQ(archives().size(), 2);
    EXPECT_TRUE(archives().contains(next.id));
}

TEST_F(ServiceRuntimeMigrationStoreTest, AttemptsKeepOnlyTheLastGoodCopyOfTheData)
{
    const auto failedAttempt = [this] {
        Store::activate(prepare(), m_folder);
        Store::rollback(m_folder);
        return Store::readJournal(m_folder)->id;
    };
    failedAttempt();
    const QString second = failedAttempt();
    // The latest tried copy stays for a look until the next attempt; earlier ones are gone.
    EXPECT_EQ(archives(), QStringList{second});

    const Store::Journal committed = Store::activate(prepare(), m_folder);
    Store::commit(committed, m_folder);
    EXPECT_EQ(archives(), QStringList{committed.id});
    EXPECT_EQ(contents(path(u"runtime-migrations/"_s + committed.id + u"/original-data/base/1/table"_s)),
              "original rows");

    // A later attempt keeps that copy beside its own until it commits in turn.
    ServiceRuntimeRecordStore::write(nlohmann::json(m_target), ServiceRuntimeRecordStore::bindingName,
                                     m_folder);
    ServiceRuntimeBinding later = m_target;
    later.version = u"15.9"_s;
    later.packageID = u"package-15.9"_s;
    const Store::Journal next = Store::prepare(m_folder, m_target, later, {});
    QStringList expected{committed.id, next.id};
    expected.sort();
    QStringList kept = archives();
    kept.sort();
    EXPECT_EQ(kept, expected);
}

TEST_F(ServiceRuntimeMigrationStoreTest, RefusesAnUpgradeWhoseCopyWouldNotFitAndSaysHowMuchItNeeds)
{
    // A sparse file: it takes no room here, but a copy of it would take all of its length.
    constexpr qint64 length = 12'000'000'000'000;
    QFile large(data() + u"/base/1/large"_s);
    ASSERT_TRUE(large.open(QIODevice::WriteOnly) && large.resize(length));
    large.close();
    const QString refusal = failureOf([&] { prepare(); });
    EXPECT_TRUE(
        refusal.startsWith(u"This upgrade needs about 12.0 TB of free space for a private copy of the "
                           u"database, but only "_s))
        << refusal.toStdString();
    EXPECT_TRUE(refusal.endsWith(u" are free. KIV kept the existing runtime and database."_s))
        << refusal.toStdString();
    EXPECT_EQ(archives(), QStringList());
    EXPECT_FALSE(Store::readJournal(m_folder));
}

TEST(ServiceRuntimeMigrationStoreSize, CountsTheBytesOfTheDataFilesAndSaysThemShortly)
{
    QTemporaryDir folder;
    test::writeFile(folder.filePath(u"data/base/1/table"_s), QByteArray(1'500, 'x'));
    test::writeFile(folder.filePath(u"data/.hidden"_s), QByteArray(500, 'x'));
    QFile::link(u"/etc/hostname"_s, folder.filePath(u"data/link"_s));
    EXPECT_EQ(Store::dataSize(folder.path()), 2'000);
    EXPECT_EQ(Store::sizeText(585'000'000), u"585 MB"_s);
    EXPECT_EQ(Store::sizeText(7'700'000'000), u"7.7 GB"_s);
}

TEST_F(ServiceRuntimeMigrationStoreTest, EngineRecordsOfACommitFollowEachEnginesDataFormat)
{
    struct Case
    {
        const char *label;
        ServiceRuntimeBinding target;
        std::optional<QString> engineLine;
    };
    const Case cases[] = {
        {"MongoDB keeps its major release", signedPackage(ServiceKind::mongodb, u"7.0.14"_s, u"7.0"_s),
         u"7"_s},
        {"MariaDB keeps major and minor", signedPackage(ServiceKind::mariaDB, u"10.11.9"_s, u"10.11"_s),
         u"10.11"_s},
        {"Redis has no engine record", signedPackage(ServiceKind::redis, u"7.2.5"_s, u"7.2"_s), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(path(u"engine.json"_s));
        ServiceRuntimeBinding source = c.target;
        source.packageID = u"older"_s;
        Store::commit(Store::activate(Store::prepare(m_folder, source, c.target, {}), m_folder), m_folder);
        if (c.engineLine) {
            const auto record = nlohmann::json::parse(contents(path(u"engine.json"_s)).toStdString());
            EXPECT_EQ(record.at("compatibilityLine").get<QString>(), *c.engineLine);
            EXPECT_EQ(record.at("version").get<QString>(), c.target.version);
        } else {
            EXPECT_FALSE(QFile::exists(path(u"engine.json"_s)));
        }
    }
}

TEST_F(ServiceRuntimeMigrationStoreTest, StepsRefuseAJournalOrDataFolderThatChangedMeanwhile)
{
    const Store::Journal prepared = prepare();
    Store::Journal altered = prepared;
    altered.target.version = u"15.9"_s;
    EXPECT_EQ(failureOf([&] { Store::activate(altered, m_folder); }),
              u"The runtime upgrade changed before its data could be activated."_s);
    EXPECT_EQ(failureOf([&] { Store::commit(prepared, m_folder); }),
              u"The runtime upgrade changed before it could be committed."_s);

    // The same content in a new folder is not the folder that was copied.
    ASSERT_TRUE(QDir().rename(data(), path(u"data-moved"_s)));
    ASSERT_TRUE(QDir().mkpath(data()));
    test::writeFile(data() + u"/PG_VERSION"_s, "15\n");
    EXPECT_EQ(failureOf([&] { Store::activate(prepared, m_folder); }),
              u"The database folder changed before the runtime upgrade. Its data was left untouched."_s);
    EXPECT_TRUE(QFile::exists(path(u"runtime-migrations/"_s + prepared.id + u"/candidate-data"_s)));
    EXPECT_EQ(
        failureOf([&] { Store::rollback(m_folder); }),
        u"The original runtime backup is unavailable. KIV left all database files untouched for recovery."_s);
    EXPECT_EQ(Store::readJournal(m_folder)->phase, Store::Phase::prepared);

    // An original-data folder that is not the one moved there is never put back.
    const QString archive = path(u"runtime-migrations/"_s + prepared.id);
    ASSERT_TRUE(QDir().rename(data(), archive + u"/original-data"_s));
    EXPECT_EQ(failureOf([&] { Store::rollback(m_folder); }),
              u"The original runtime backup changed. KIV left all database files untouched for recovery."_s);
    EXPECT_FALSE(QFile::exists(data()));

    // A backup folder replaced by a link is not used at all.
    ASSERT_TRUE(QDir().rename(archive, path(u"elsewhere"_s)));
    ASSERT_TRUE(QFile::link(path(u"elsewhere"_s), archive));
    EXPECT_EQ(failureOf([&] { Store::rollback(m_folder); }),
              u"The private runtime backup folder was replaced. KIV left it untouched."_s);
}

TEST_F(ServiceRuntimeMigrationStoreTest, AFailedPreparationLeavesNoArchiveAndNothingElseChanged)
{
    const Store::Journal earlier = Store::activate(prepare(), m_folder);
    Store::rollback(m_folder);
    EXPECT_EQ(archives(), QStringList{earlier.id});
    const QByteArray journal = contents(path(Store::journalName));
    // Refused before anything is copied, the earlier attempt's tried copy stays.
    QFile::link(u"/etc/hostname"_s, data() + u"/linked"_s);
    EXPECT_EQ(
        failureOf([&] { prepare(); }),
        u"This service uses linked or external data files. Use the database vendor's backup tools to copy "
        u"them safely; KIV did not open or change those files."_s);
    EXPECT_EQ(
        failureOf([&] {
            Store::prepare(m_folder, m_source, signedPackage(ServiceKind::postgresql, u"16.2"_s, u"16"_s),
                           {});
        }),
        u"A compatible standalone PostgreSQL runtime at least as new as 15.4 is not available. KIV kept the "
        u"existing runtime and database."_s);
    EXPECT_EQ(archives(), QStringList{earlier.id});
    QFile::remove(data() + u"/linked"_s);

    const auto failingCopy = [](const QString &, const QString &destination) {
        QDir().mkpath(destination);
        throw KIVError(u"The disk is full."_s);
    };
    // A new copy makes room first: the earlier attempt's tried copy goes, and the failed one
    // leaves no archive of its own.
    EXPECT_EQ(failureOf([&] { Store::prepare(m_folder, m_source, m_target, {}, failingCopy); }),
              u"The disk is full."_s);
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_NE(failureOf([&] { Store::prepare(m_folder, m_source, m_target, cancelled); }), QString());
    EXPECT_EQ(archives(), QStringList());
    EXPECT_EQ(contents(path(Store::journalName)), journal);
    EXPECT_EQ(inodeOf(data()), m_originalInode);
}

TEST_F(ServiceRuntimeMigrationStoreTest, TheJournalKeepsTheEngineRecordsExactBytesAndItsMembersSorted)
{
    // Without an engine record before the upgrade, a rollback removes the one the tried server wrote.
    QFile::remove(path(u"engine.json"_s));
    const Store::Journal testing = Store::activate(prepare(), m_folder);
    EXPECT_FALSE(testing.originalEngine.has_value());
    EXPECT_FALSE(contents(path(Store::journalName)).contains("originalEngine"));
    test::writeFile(path(u"engine.json"_s), m_engine);
    Store::rollback(m_folder);
    EXPECT_FALSE(QFile::exists(path(u"engine.json"_s)));

    QByteArray large(65'536, ' ');
    large.replace(0, m_engine.size(), m_engine);
    test::writeFile(path(u"engine.json"_s), large, 0644);
    const Store::Journal kept = prepare();
    EXPECT_EQ(Store::readJournal(m_folder)->originalEngine, large);
    const QByteArray text = contents(path(Store::journalName));
    const QList<QByteArray> order = {
        "\"id\"", "\"originalDataIdentity\"", "\"originalEngine\"", "\"phase\"", "\"source\"", "\"target\""};
    for (qsizetype i = 1; i < order.size(); ++i) {
        EXPECT_LT(text.indexOf(order[i - 1]), text.indexOf(order[i])) << order[i].constData();
    }
    Store::rollback(m_folder);
    EXPECT_EQ(contents(path(u"engine.json"_s)), large);
    EXPECT_EQ(QFileInfo(path(u"engine.json"_s)).permissions() & 0x0077, 0);
    EXPECT_EQ(kept.originalDataIdentity.inode, m_originalInode);

    large.append(' ');
    test::writeFile(path(u"engine.json"_s), large);
    EXPECT_EQ(failureOf([&] { prepare(); }),
              u"The saved service runtime record is invalid. Its database was left untouched."_s);

    nlohmann::json journal = nlohmann::json::parse(contents(path(Store::journalName)).toStdString());
    journal["phase"] = "RolledBack";
    test::writeFile(path(Store::journalName), QByteArray::fromStdString(journal.dump()));
    EXPECT_NE(failureOf([&] { Store::readJournal(m_folder); }), QString());
}

TEST_F(ServiceRuntimeMigrationStoreTest, RecordsAreReadOnlyFromBoundedRegularFiles)
{
    const QString name = u"runtime-policy.json"_s;
    const QString invalid = u"The service runtime record "_s + path(name) +
                            u" must be a regular file of at most 131072 bytes. Repair or restore that file; "
                            u"the database was left untouched."_s;
    const auto read = [&] { return failureOf([&] { ServiceRuntimeRecordStore::read(name, m_folder); }); };
    const QByteArray policy = R"({"schemaVersion":1})";
    QByteArray largest(131'072, ' ');
    largest.replace(0, policy.size(), policy);
    test::writeFile(path(name), largest);
    EXPECT_EQ(read(), QString());
    test::writeFile(path(name), largest + ' ');
    EXPECT_EQ(read(), invalid);

    // A link is refused even to a valid record; a link to nothing holds no record at all.
    test::writeFile(m_root.path() + u"/policy"_s, policy);
    QFile::remove(path(name));
    ASSERT_TRUE(QFile::link(m_root.path() + u"/policy"_s, path(name)));
    EXPECT_EQ(read(), invalid);
    QFile::remove(m_root.path() + u"/policy"_s);
    EXPECT_EQ(ServiceRuntimeRecordStore::read(name, m_folder), std::nullopt);
}

// The user has to find the file: the sentence names it and never shows the JSON library's text.
TEST_F(ServiceRuntimeMigrationStoreTest, ADamagedRecordIsNamedInItsSentence)
{
    const QString binding = ServiceRuntimeRecordStore::bindingName;
    const QString policy = ServiceRuntimeRecordStore::policyName;
    const auto sentence = [&](const QString &name, const char *fault) {
        return u"The service runtime record "_s + path(name) + u' ' + QLatin1String(fault) +
               u". Repair or restore that file; the database was left untouched."_s;
    };
    struct Case
    {
        const char *label;
        QString name;
        QByteArray text;
        QString failure;
    };
    const Case cases[] = {
        {"binding not JSON", binding, "{\"kind\": ", sentence(binding, "is not valid JSON")},
        {"binding empty", binding, "", sentence(binding, "is not valid JSON")},
        {"binding of wrong types", binding, R"({"kind": ["mysql"], "version": 8})",
         sentence(binding, "does not hold a valid record")},
        {"binding not an object", binding, "[]", sentence(binding, "does not hold a valid record")},
        {"binding of an unknown kind", binding, R"({"kind": "db", "version": "1", "compatibilityLine": "1"})",
         sentence(binding, "does not hold a valid record")},
        {"policy version as text", policy, R"({"schemaVersion": "1"})",
         sentence(policy, "does not hold a valid record")},
        {"journal not JSON", Store::journalName, "phase", sentence(Store::journalName, "is not valid JSON")},
        {"valid binding", binding,
         nlohmann::json(signedPackage(ServiceKind::mysql, u"8.4.2"_s, u"8.4"_s)).dump().c_str(), QString()},
        {"valid policy", policy, R"({"schemaVersion": 1})", QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::writeFile(path(c.name), c.text, 0600);
        EXPECT_EQ(failureOf([&] { ServiceRuntimeRecordStore::read(c.name, m_folder); }), c.failure);
        QFile::remove(path(c.name));
    }
}

TEST(ServiceRuntimeMigrationState, OnlyFinishedFailuresCanBeRetried)
{
    using State = ServiceRuntimeMigrationState;
    struct Case
    {
        State state;
        QString message;
        bool canRetry;
        bool isActive;
    };
    const Case cases[] = {
        {State::preparing(u"Checking the upgraded database…"_s), u"Checking the upgraded database…"_s, false,
         true},
        {State::failedUsingExisting(u"Recovered."_s), u"Recovered."_s, true, false},
        {State::failed(u"Broken."_s), u"Broken."_s, true, false},
        {State::complete(), u"Using KIV’s standalone runtime"_s, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        EXPECT_EQ(c.state.message(), c.message);
        EXPECT_EQ(c.state.canRetry(), c.canRetry);
        EXPECT_EQ(c.state.isActive(), c.isActive);
    }
}

TEST(ServiceRuntimeCompatibility, AcceptsOnlyTheSameLineAtLeastAsNew)
{
    const ServiceRuntimeBinding source = signedPackage(ServiceKind::postgresql, u"16.4"_s, u"16"_s);
    struct Case
    {
        const char *label;
        ServiceRuntimeBinding source;
        ServiceRuntimeBinding target;
        bool compatible;
    };
    const Case cases[] = {
        {"equal", source, signedPackage(ServiceKind::postgresql, u"16.4"_s, u"16"_s), true},
        {"newer", source, signedPackage(ServiceKind::postgresql, u"16.10"_s, u"16"_s), true},
        {"older", source, signedPackage(ServiceKind::postgresql, u"16.3"_s, u"16"_s), false},
        {"next line", source, signedPackage(ServiceKind::postgresql, u"17.0"_s, u"17"_s), false},
        {"other kind", source, signedPackage(ServiceKind::mysql, u"16.4"_s, u"16"_s), false},
        {"no line", signedPackage(ServiceKind::postgresql, u"16.4"_s, QString()),
         signedPackage(ServiceKind::postgresql, u"16.4"_s, QString()), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString failure =
            failureOf([&] { ServiceRuntimeCompatibility::requireCompatible(c.source, c.target); });
        EXPECT_EQ(failure.isEmpty(), c.compatible) << failure.toStdString();
    }
}

TEST(ServiceRuntimeMigrationStoreDigest, MatchesTheWholeFilesDigestAndRefusesANonRegularFile)
{
    QTemporaryDir folder;
    QByteArray bytes(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7);
    }
    test::writeFile(folder.filePath(u"large"_s), bytes);
    test::writeFile(folder.filePath(u"empty"_s), {});
    EXPECT_EQ(Store::sha256(folder.filePath(u"large"_s)), Sha256::hexDigest(bytes));
    EXPECT_EQ(Store::sha256(folder.filePath(u"empty"_s)),
              u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"_s);
    EXPECT_EQ(failureOf([&] { Store::sha256(folder.path()); }),
              u"The recorded service runtime is not a regular executable."_s);
}

} // namespace
} // namespace kiv
