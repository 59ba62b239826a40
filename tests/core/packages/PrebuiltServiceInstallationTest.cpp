#include "core/packages/services/PrebuiltServiceInstallation.h"

#include <sys/stat.h>

#include <functional>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace PrebuiltServiceInstallationTests {

using namespace PrebuiltServiceDownload;
namespace Fixture = test::ServicePackageFixture;
using Fixture::EnginePackage;

const QString changedFiles =
    QStringLiteral("The service package contains changed or missing files. Its executables were not run.");

QString describe(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const KIVError &error) {
        return error.message();
    } catch (const CancellationError &) {
        return QStringLiteral("cancelled");
    } catch (const std::system_error &) {
        return QStringLiteral("system error");
    }
    return QStringLiteral("ok");
}

QCoro::Task<std::vector<InstalledRuntime>> installTogether(QString root, Configuration configuration,
                                                           NetworkSessionConfiguration session)
{
    QCoro::Task<InstalledRuntime> first = install(ServiceKind::redis, QStringLiteral("Default"), std::nullopt,
                                                  root, configuration, session, {}, {});
    QCoro::Task<InstalledRuntime> second = install(ServiceKind::redis, QStringLiteral("Default"),
                                                   std::nullopt, root, configuration, session, {}, {});
    std::vector<InstalledRuntime> installed;
    installed.push_back(co_await std::move(first));
    installed.push_back(co_await std::move(second));
    co_return installed;
}

class ServiceInstallation : public testing::Test
{
protected:
    ServiceInstallation()
        : m_origin(m_served.path())
    {}

    Configuration configuration() const
    {
        return Configuration{.origin = m_origin.origin(), .publicKey = m_key.publicKey()};
    }
    QString root() const { return m_dataRoot.path(); }
    QString kindFolder() const { return kindDirectory(root(), ServiceKind::redis); }
    QStringList kindEntries() const
    {
        return QDir(kindFolder())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
    }

    /// Serves the packages' archives and a signed catalogue of them.
    Catalog publish(const std::vector<EnginePackage> &engines)
    {
        std::vector<Package> packages;
        for (const EnginePackage &engine : engines) {
            Fixture::publish(m_origin, engine);
            packages.push_back(engine.package);
        }
        const QByteArray envelope = Fixture::publishCatalogue(m_origin, m_key, packages);
        return Catalog{.manifest = Fixture::manifest(packages), .signedData = envelope};
    }

    InstalledRuntime installing(const QString &version, std::optional<QString> minimum = std::nullopt,
                                ProgressFunction progress = {}, CancellationToken cancel = {})
    {
        return syncWait(install(ServiceKind::redis, version, std::move(minimum), root(), configuration(),
                                m_origin.sessionConfiguration(), std::move(progress), std::move(cancel)));
    }
    InstalledRuntime downloading(const Package &package, const Catalog &catalog)
    {
        return syncWait(
            download(package, catalog, root(), configuration(), m_origin.sessionConfiguration(), {}, {}));
    }
    InstalledLookup lookingUp(const QString &version, std::optional<QString> minimum = std::nullopt)
    {
        return installed(ServiceKind::redis, version, minimum, root(), false, configuration());
    }
    int archiveRequests(const EnginePackage &engine) const
    {
        return m_origin.requestCount(u'/' + engine.package.archive.path);
    }

    test::TemporaryDataRoot m_dataRoot;
    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin;
    test::TestSigningKey m_key;
    const EnginePackage &m_redis = Fixture::redis();
};

TEST_F(ServiceInstallation, InstallsAVerifiedPackageOnceAndFindsItAgain)
{
    const Catalog catalog = publish({m_redis});
    std::vector<QString> messages;
    const InstalledRuntime runtime = installing(
        QStringLiteral("Default"), std::nullopt, [&messages](const ServiceInstallationProgress &progress) {
            if (messages.empty() || messages.back() != progress.message) {
                messages.push_back(progress.message);
            }
        });
    EXPECT_EQ(messages, (std::vector<QString>{QStringLiteral("Downloading Redis…"),
                                              QStringLiteral("Verifying Redis…")}));
    const QString folder = kindFolder() + u'/' + m_redis.package.id;
    EXPECT_EQ(runtime.package, m_redis.package);
    EXPECT_EQ(runtime.root, folder + QStringLiteral("/payload"));
    EXPECT_EQ(runtime.executable(), folder + QStringLiteral("/payload/bin/redis-server"));
    EXPECT_EQ(runtime.clients(),
              (std::map<QString, QString>{
                  {QStringLiteral("redis-cli"), folder + QStringLiteral("/payload/bin/redis-cli")}}));
    EXPECT_EQ(kindEntries(), QStringList{m_redis.package.id});

    QFile receiptFile(folder + QStringLiteral("/signed-receipt.json"));
    ASSERT_TRUE(receiptFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(receiptFile.permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    const QByteArray receipt = receiptFile.readAll();
    EXPECT_TRUE(
        receipt.startsWith("{\"packageID\":\"" + m_redis.package.id.toUtf8() + "\",\"signedManifest\":\""));
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(
                  nlohmann::json::parse(receipt.toStdString()).at("signedManifest").get<std::string>())),
              catalog.signedData);

    // Found again without a request: by request, by id, and by download of the same package.
    EXPECT_EQ(installing(m_redis.package.compatibilityLine), runtime);
    EXPECT_EQ(installed(m_redis.package.id, ServiceKind::redis, root(), true, configuration()), runtime);
    EXPECT_EQ(downloading(m_redis.package, catalog), runtime);
    EXPECT_EQ(archiveRequests(m_redis), 1);
    EXPECT_EQ(m_origin.requestCount(QStringLiteral("/services-manifest.json")), 1);
    EXPECT_EQ(installed(m_redis.package.id, ServiceKind::memcached, root(), false, configuration()),
              std::nullopt);
    EXPECT_EQ(lookingUp(QStringLiteral("6.2")).runtime, std::nullopt);
}

TEST_F(ServiceInstallation, RunsNothingFromAChangedPackage)
{
    const Catalog catalog = publish({m_redis});
    const InstalledRuntime runtime = installing(QStringLiteral("Default"));
    QFile program(runtime.clients().at(QStringLiteral("redis-cli")));
    ASSERT_TRUE(program.open(QIODevice::ReadWrite));
    program.seek(1'000);
    const char original = program.peek(1).at(0);
    program.write(QByteArray(1, static_cast<char>(original ^ 0x20)));
    program.close();

    EXPECT_EQ(describe([&] { (void)installing(QStringLiteral("Default")); }), changedFiles);
    EXPECT_EQ(describe([&] {
                  (void)installed(m_redis.package.id, ServiceKind::redis, root(), true, configuration());
              }),
              changedFiles);
    EXPECT_EQ(describe([&] { (void)downloading(m_redis.package, catalog); }), changedFiles);
    // The damaged folder is reported, never repaired or replaced behind the user's back.
    ASSERT_TRUE(program.open(QIODevice::ReadOnly));
    program.seek(1'000);
    EXPECT_EQ(program.read(1).at(0), static_cast<char>(original ^ 0x20));
    EXPECT_EQ(kindEntries(), QStringList{m_redis.package.id});
    EXPECT_EQ(archiveRequests(m_redis), 1);

    // A catalogue may not give an installed id other content.
    const EnginePackage changed = Fixture::renamed(m_redis, m_redis.package.id, QStringLiteral("7.0.99"));
    QFile::remove(runtime.clients().at(QStringLiteral("redis-cli")));
    QFile::copy(QStringLiteral("/usr/bin/redis-cli"), runtime.clients().at(QStringLiteral("redis-cli")));
    const Catalog rewritten = publish({changed});
    EXPECT_EQ(describe([&] { (void)downloading(changed.package, rewritten); }),
              QStringLiteral("The service catalog changed an immutable package identity."));
}

TEST_F(ServiceInstallation, RefusesAnArchiveThatFailsItsChecksumAndLeavesNothing)
{
    publish({m_redis});
    QFile archive(QDir(m_served.path()).filePath(m_redis.package.archive.path));
    ASSERT_TRUE(archive.open(QIODevice::ReadWrite));
    archive.seek(archive.size() / 2);
    const char byte = archive.peek(1).at(0);
    archive.write(QByteArray(1, static_cast<char>(byte ^ 0x01)));
    archive.close();

    EXPECT_EQ(describe([&] { (void)installing(QStringLiteral("Default")); }),
              QStringLiteral("The Redis download failed its signed checksum check. Nothing was installed."));
    EXPECT_TRUE(kindEntries().isEmpty());
}

TEST_F(ServiceInstallation, LeavesNoStagingFolderWhenCancelled)
{
    publish({m_redis});
    m_origin.setFault(u'/' + m_redis.package.archive.path, {.stallAfter = 100'000});
    CancellationToken cancel;
    const ProgressFunction cancelling = [cancel](const ServiceInstallationProgress &) { cancel.cancel(); };
    EXPECT_EQ(
        describe([&] { (void)installing(QStringLiteral("Default"), std::nullopt, cancelling, cancel); }),
        QStringLiteral("cancelled"));
    EXPECT_TRUE(kindEntries().isEmpty());
}

TEST_F(ServiceInstallation, InstallsOnePackageStartedTwiceAtOnceOnlyOnce)
{
    publish({m_redis});
    const std::vector<InstalledRuntime> runtimes =
        syncWait(installTogether(root(), configuration(), m_origin.sessionConfiguration()));
    ASSERT_EQ(runtimes.size(), 2U);
    EXPECT_EQ(runtimes[0], runtimes[1]);
    // Both raced through the whole download; one rename won and the other took its result.
    EXPECT_EQ(archiveRequests(m_redis), 2);
    EXPECT_EQ(kindEntries(), QStringList{m_redis.package.id});
}

TEST_F(ServiceInstallation, ChoosesTheHighestInstalledReleaseOfALine)
{
    const EnginePackage older =
        Fixture::renamed(m_redis, QStringLiteral("redis-7.0.14"), QStringLiteral("7.0.14"));
    const EnginePackage newer =
        Fixture::renamed(m_redis, QStringLiteral("redis-7.0.15"), QStringLiteral("7.0.15"));
    const Catalog catalog = publish({older, newer});
    (void)downloading(newer.package, catalog);
    (void)downloading(older.package, catalog);

    const auto chosen = [this](const char *version, std::optional<QString> minimum = std::nullopt) {
        const InstalledLookup lookup = lookingUp(QString::fromLatin1(version), std::move(minimum));
        EXPECT_TRUE(lookup.skipped.empty());
        return lookup.runtime ? lookup.runtime->package.id : QStringLiteral("none");
    };
    EXPECT_EQ(chosen("7.0"), newer.package.id);
    EXPECT_EQ(chosen("7.0.14"), older.package.id);
    EXPECT_EQ(chosen("7.0", QStringLiteral("7.0.15")), newer.package.id);
    EXPECT_EQ(chosen("7.0", QStringLiteral("7.0.16")), QStringLiteral("none"));
    EXPECT_EQ(chosen("Default", QStringLiteral("6.2.0")), QStringLiteral("none"));
}

TEST_F(ServiceInstallation, SkipsDamagedAndForeignEntriesAndServesTheGoodPackage)
{
    const EnginePackage altered =
        Fixture::renamed(m_redis, QStringLiteral("redis-7.0.99"), QStringLiteral("7.0.99"));
    const Catalog catalog = publish({m_redis, altered});
    (void)downloading(m_redis.package, catalog);
    (void)downloading(altered.package, catalog);

    // The altered package's receipt now carries a catalogue whose signed payload was changed.
    const QString alteredReceipt = kindFolder() + QStringLiteral("/redis-7.0.99/signed-receipt.json");
    QFile receiptFile(alteredReceipt);
    ASSERT_TRUE(receiptFile.open(QIODevice::ReadOnly));
    nlohmann::json receipt = nlohmann::json::parse(receiptFile.readAll().toStdString());
    receiptFile.close();
    nlohmann::json envelope = nlohmann::json::parse(catalog.signedData.toStdString());
    QByteArray payload =
        QByteArray::fromBase64(QByteArray::fromStdString(envelope["payload"].get<std::string>()));
    payload.replace("\"7.0.99\"", "\"7.0.98\"");
    envelope["payload"] = payload.toBase64().toStdString();
    receipt["signedManifest"] = QByteArray::fromStdString(envelope.dump()).toBase64().toStdString();
    test::writeFile(alteredReceipt, QByteArray::fromStdString(receipt.dump()), 0600);

    test::writeFile(kindFolder() + QStringLiteral("/notes.txt"), "a note\n");
    QDir().mkpath(kindFolder() + QStringLiteral("/foreign"));
    QDir().mkpath(kindFolder() + QStringLiteral("/not a package"));
    QDir().mkpath(kindFolder() + QStringLiteral("/.download-left-by-a-crash"));

    const InstalledLookup lookup = lookingUp(QStringLiteral("Default"));
    ASSERT_TRUE(lookup.runtime);
    EXPECT_EQ(lookup.runtime->package, m_redis.package);
    std::map<QString, QString> skipped;
    for (const SkippedInstallation &entry : lookup.skipped) {
        skipped.emplace(entry.name, entry.reason);
    }
    ASSERT_EQ(skipped.size(), 4U);
    EXPECT_EQ(
        skipped.at(QStringLiteral("redis-7.0.99")),
        QStringLiteral("The KIV service catalog signature could not be verified. Nothing was installed."));
    EXPECT_EQ(skipped.at(QStringLiteral("notes.txt")),
              QStringLiteral("A service runtime folder was replaced with a symbolic link or file."));
    EXPECT_TRUE(skipped.at(QStringLiteral("foreign")).contains(QStringLiteral("signed-receipt.json")));
    EXPECT_EQ(skipped.at(QStringLiteral("not a package")),
              QStringLiteral("The saved service package identity is invalid."));
    EXPECT_EQ(
        describe(
            [&] { (void)installed(altered.package.id, ServiceKind::redis, root(), false, configuration()); }),
        QStringLiteral("The KIV service catalog signature could not be verified. Nothing was installed."));
}

TEST_F(ServiceInstallation, TrustsOnlyABoundedReceiptOfThisPackage)
{
    const Catalog catalog = publish({m_redis});
    (void)downloading(m_redis.package, catalog);
    const QString folder = kindFolder() + u'/' + m_redis.package.id;
    const QString receiptPath = folder + QStringLiteral("/signed-receipt.json");
    const auto loading = [this](const QString &id) {
        return describe([&] { (void)installed(id, ServiceKind::redis, root(), true, configuration()); });
    };

    // A catalogue that expired long ago still vouches for what it installed.
    const QByteArray expired = m_key.envelope(Fixture::payload(
        Fixture::manifest({m_redis.package}, QDateTime::currentDateTimeUtc().addDays(-800), 30 * 86400)));
    const nlohmann::json expiredReceipt{{"packageID", m_redis.package.id},
                                        {"signedManifest", expired.toBase64().toStdString()}};
    test::writeFile(receiptPath, QByteArray::fromStdString(expiredReceipt.dump()), 0600);
    EXPECT_EQ(loading(m_redis.package.id), QStringLiteral("ok"));

    const QString unbounded = QStringLiteral("The installed service receipt is not a bounded regular file.");
    QFile::rename(receiptPath, folder + QStringLiteral("/receipt-copy.json"));
    QFile::link(folder + QStringLiteral("/receipt-copy.json"), receiptPath);
    EXPECT_EQ(loading(m_redis.package.id), unbounded);
    QFile::remove(receiptPath);
    QFile grown(receiptPath);
    ASSERT_TRUE(grown.open(QIODevice::WriteOnly));
    ASSERT_TRUE(grown.resize(96'000'001));
    grown.close();
    EXPECT_EQ(loading(m_redis.package.id), unbounded);
    QFile::remove(receiptPath);
    QFile::rename(folder + QStringLiteral("/receipt-copy.json"), receiptPath);

    QDir(kindFolder()).rename(m_redis.package.id, QStringLiteral("redis-moved"));
    EXPECT_EQ(loading(QStringLiteral("redis-moved")),
              QStringLiteral("The installed service receipt does not match this runtime."));
    EXPECT_EQ(loading(QStringLiteral("../redis")),
              QStringLiteral("The saved service package identity is invalid."));
    EXPECT_EQ(installed(m_redis.package.id, ServiceKind::redis, root(), true, configuration()), std::nullopt);
}

TEST_F(ServiceInstallation, CommitsOnlyByARenameThatReplacesNothing)
{
    const Catalog catalog = publish({m_redis});
    const InstalledRuntime runtime = downloading(m_redis.package, catalog);
    QTemporaryDir stage;
    const PrebuiltServiceDownload::detail::MoveFunction refusingMove = [](const QString &,
                                                                          const QString &to) {
        throw std::system_error(EXDEV, std::generic_category(), to.toStdString());
    };
    // The identical package is already in place: it is returned and the stage is not moved.
    EXPECT_EQ(PrebuiltServiceDownload::detail::commitVerifiedStage(stage.path(), m_redis.package, root(),
                                                                   configuration(), refusingMove),
              runtime);
    // Nothing in place and the move fails: the move's own error.
    const EnginePackage other =
        Fixture::renamed(m_redis, QStringLiteral("redis-7.0.1"), QStringLiteral("7.0.1"));
    EXPECT_EQ(describe([&] {
                  (void)PrebuiltServiceDownload::detail::commitVerifiedStage(
                      stage.path(), other.package, root(), configuration(), refusingMove);
              }),
              QStringLiteral("system error"));
    EXPECT_TRUE(QFileInfo::exists(stage.path()));
}

} // namespace PrebuiltServiceInstallationTests
} // namespace
} // namespace kiv
