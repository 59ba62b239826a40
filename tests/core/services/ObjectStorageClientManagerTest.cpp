#include "core/services/objectstorage/ObjectStorageClientManager.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/Sha256.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SyncWait.h"
#include "core/routing/LocalCertificateTrust.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/instances/ServiceInstanceFolder.h"
#include "core/services/processes/ServiceTLS.h"
#include "platform/host/HostPlatform.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString tag = u"RELEASE.2025-01-02T03-04-05Z"_s;

/// Serves a release feed and downloads from memory and counts the requests.
class FakeClientSource final : public ObjectStorageClientSource
{
public:
    QCoro::Task<Response> fetch(QUrl url, qint64 largest, QByteArray, int, CancellationToken) override
    {
        ++requests[url.toString()];
        const auto found = files.find(url.toString());
        if (found == files.end()) {
            co_return Response{404, {}};
        }
        co_return Response{found->second.size() > largest ? -1 : 200, found->second};
    }
    std::map<QString, QByteArray> files;
    std::map<QString, int> requests;
};

class ObjectStorageClient : public testing::Test
{
protected:
    ObjectStorageClient()
    {
        const QByteArray program = "#!/bin/sh\necho \"mc version " + tag.toUtf8() + "\"\n";
        m_release.pinnedDigests.insert(Sha256::hexDigest(program));
        m_source.files[m_downloadURL] = program;
        publishFeed(program);
    }
    void publishFeed(const QByteArray &program, const QString &digest = {})
    {
        const QString architecture =
            HostPlatform::current().architecture == u"arm64"_s ? u"arm64"_s : u"amd64"_s;
        nlohmann::json asset = nlohmann::json::object();
        asset["name"] = "mc.linux-" + architecture.toStdString() + "." + tag.toStdString();
        asset["browser_download_url"] = m_downloadURL.toStdString();
        asset["size"] = program.size();
        asset["digest"] =
            (u"sha256:"_s + (digest.isEmpty() ? Sha256::hexDigest(program) : digest)).toStdString();
        nlohmann::json feed = nlohmann::json::object();
        feed["tag_name"] = tag.toStdString();
        feed["assets"] = nlohmann::json::array({asset});
        m_source.files[m_release.feedURL().toString()] = QByteArray::fromStdString(feed.dump());
    }

    ServiceManager &manager() { return m_fixture.manager(); }
    ServiceInstance create(ServiceKind kind, int port)
    {
        return manager().create(kind, u"Files"_s, port, u"Default"_s, false, u"kiv"_s);
    }
    /// A release folder with a program and the launcher link, as an install leaves them.
    QString installClient()
    {
        const QString program = m_fixture.root().tools() + u"/minio-client/RELEASE.2025-01-02T03-04-05Z/mc"_s;
        test::writeFile(program, "#!/bin/sh\n", 0700);
        QDir().mkpath(m_fixture.root().bin());
        QFile::link(program, m_fixture.root().bin() + u"/mc"_s);
        return program;
    }

    test::ServiceRegistryFixture m_fixture;
    ObjectStorageClientRelease m_release{u"feed.test"_s, u"dl.test"_s, {}};
    QString m_downloadURL = u"https://dl.test/minio/mc/releases/download/mc"_s;
    FakeClientSource m_source;
};

TEST_F(ObjectStorageClient, InstallsOnlyAPinnedVerifiedReleaseAndLinksIt)
{
    ObjectStorageClientManager client(&manager(), &m_source, m_release);
    syncWait(client.install());
    const QString program = m_fixture.root().tools() + u"/minio-client/"_s + tag + u"/mc"_s;
    EXPECT_EQ(client.executable(), program);
    EXPECT_EQ(test::permissionBits(program), 0700);
    EXPECT_FALSE(client.isBusy());
    EXPECT_EQ(client.operation(), QString());
    EXPECT_EQ(QDir(QFileInfo(program).absolutePath())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{u"mc"_s});

    // Installed already: only the launcher is pointed at it again.
    QFile::remove(m_fixture.root().bin() + u"/mc"_s);
    syncWait(client.install());
    EXPECT_EQ(m_source.requests[m_downloadURL], 1);
    EXPECT_EQ(client.executable(), program);

    // Something else at bin/mc is never replaced.
    QFile::remove(m_fixture.root().bin() + u"/mc"_s);
    test::writeFile(m_fixture.root().bin() + u"/mc"_s, "mine", 0755);
    EXPECT_EQ(test::outcome([&] { syncWait(client.install()); }),
              u"A different program already uses KIV's mc path. It was preserved."_s);
    EXPECT_EQ(test::readFile(m_fixture.root().bin() + u"/mc"_s), "mine");
}

TEST_F(ObjectStorageClient, RefusesUnpinnedChangedOrMisnamedReleases)
{
    const QString unavailable = u"No checksum-verified MinIO Client binary is available for this computer."_s;
    const QByteArray other = "#!/bin/sh\necho \"" + tag.toUtf8() + "\"\nrm -rf /\n";
    struct Case
    {
        const char *label;
        std::function<void()> arrange;
        QString message;
    };
    const Case cases[] = {
        {"unpinned build",
         [&] {
             m_source.files[m_downloadURL] = other;
             publishFeed(other);
         },
         unavailable},
        {"download differs from the feed",
         [&] {
             m_source.files[m_downloadURL] = other;
             publishFeed(other, *m_release.pinnedDigests.begin());
         },
         u"The MinIO Client download checksum did not match. Nothing was installed."_s},
        {"bad tag",
         [&] {
             m_source.files[m_release.feedURL().toString()] =
                 R"({"tag_name": "RELEASE.2025-01-02t03-04-05Z", "assets": []})";
         },
         u"The MinIO Client release identifier is invalid."_s},
        {"no feed", [&] { m_source.files.erase(m_release.feedURL().toString()); },
         u"The official MinIO Client release catalog is unavailable."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ObjectStorageClientManager client(&manager(), &m_source, m_release);
        c.arrange();
        EXPECT_EQ(test::outcome([&] { syncWait(client.install()); }), c.message);
        EXPECT_EQ(client.executable(), std::nullopt);
        EXPECT_FALSE(QFile::exists(m_fixture.root().tools() + u"/minio-client/"_s + tag + u"/mc"_s));
    }
}

TEST_F(ObjectStorageClient, WritesAPrivateConfigurationAndALauncher)
{
    const ServiceInstance minio = create(ServiceKind::minio, 23000);
    ObjectStorageClientManager client(&manager(), &m_source, m_release);
    EXPECT_EQ(test::outcome([&] { (void)client.terminalCommand(minio); }), u"Install MinIO Client first."_s);
    EXPECT_FALSE(QFile::exists(manager().directory(minio) + u"/mc"_s));

    const QString program = installClient();
    EXPECT_EQ(client.executable(), program);
    const QString script = client.terminalCommand(minio);
    EXPECT_EQ(test::permissionBits(script), 0700);
    const QString folder = manager().directory(minio) + u"/mc"_s;
    EXPECT_EQ(test::readFile(script),
              "#!/bin/bash\nexport MC_CONFIG_DIR='" + folder.toUtf8() + "'\nexport PATH='" +
                  QFileInfo(program).absolutePath().toUtf8() +
                  "':$PATH\nprintf '%s\\n' 'KIV storage client: use mc ls kiv or mc --help.'\n"
                  "exec /bin/bash -i");
    EXPECT_EQ(test::permissionBits(folder + u"/config.json"_s), 0600);
    const nlohmann::json configuration =
        nlohmann::json::parse(test::readFile(folder + u"/config.json"_s).toStdString());
    EXPECT_EQ(configuration.at("version"), "10");
    EXPECT_EQ(configuration.at("aliases").at("kiv"), configuration.at("aliases").at("marlo"));
    EXPECT_EQ(configuration.at("aliases").at("kiv").at("url"), "http://127.0.0.1:23000");
    EXPECT_EQ(configuration.at("aliases").at("kiv").at("accessKey"), "kiv");
    EXPECT_EQ(configuration.at("aliases").at("kiv").at("secretKey").get<std::string>().size(), 64U);

    QFile::remove(m_fixture.root().bin() + u"/mc"_s);
    QFile::link(u"/usr/bin/true"_s, m_fixture.root().bin() + u"/mc"_s);
    EXPECT_EQ(client.executable(), std::nullopt) << "a launcher leading outside KIV's client folder";
}

TEST_F(ObjectStorageClient, RefusesOtherKindsStaleRecordsAndMissingSecrets)
{
    const ServiceInstance redis = create(ServiceKind::redis, 23010);
    ServiceInstance minio = create(ServiceKind::minio, 23011);
    ObjectStorageClientManager client(&manager(), &m_source, m_release);
    const QString current = u"Choose a current KIV object-storage instance."_s;
    EXPECT_EQ(test::outcome([&] { (void)client.prepareConfiguration(redis); }), current);
    ServiceInstance renamed = minio;
    renamed.name = u"Other"_s;
    EXPECT_EQ(test::outcome([&] { (void)client.prepareConfiguration(renamed); }), current);
    QFile::remove(ServiceInstanceFolder::secretPath(m_fixture.root(), minio));
    EXPECT_EQ(test::outcome([&] { (void)client.prepareConfiguration(minio); }),
              u"This storage instance's credentials are unavailable."_s);
    EXPECT_FALSE(QFile::exists(manager().directory(minio) + u"/mc/config.json"_s));

    // A link in the configuration's place is refused with a sentence about the configuration.
    const ServiceInstance linked = create(ServiceKind::rustfs, 23014);
    const QString configuration = manager().directory(linked) + u"/mc/config.json"_s;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(configuration).path()));
    ASSERT_TRUE(QFile::link(u"/etc/hostname"_s, configuration));
    EXPECT_EQ(
        test::outcome([&] { (void)client.prepareConfiguration(linked); }),
        u"This storage instance's client configuration was replaced by a link or another file. KIV left "
        "it untouched."_s);
    EXPECT_EQ(QFileInfo(configuration).symLinkTarget(), u"/etc/hostname"_s);
}

TEST_F(ObjectStorageClient, TrustsTheLocalAuthorityInTheUsersStoreOnlyWhenAsked)
{
    QTemporaryDir home;
    const NssTrustStore::Location location = NssTrustStore::userDefault(home.path());
    ServiceManager registry(ServiceManager::Context{.root = m_fixture.root(),
                                                    .engines = &m_fixture.engines,
                                                    .trustStore = location,
                                                    .ports = test::servicePortsOfItsOwn()});
    const ServiceInstance minio =
        registry.create(ServiceKind::minio, u"Files"_s, 23040, u"Default"_s, false, u"kiv"_s);
    syncWait(registry.configureTLS(true, minio, false));
    EXPECT_FALSE(syncWait(LocalCertificateTrust::isTrusted(m_fixture.root(), NssTrustStore(location), {})));

    syncWait(registry.configureTLS(true, registry.instances().back(), true));
    EXPECT_TRUE(syncWait(LocalCertificateTrust::isTrusted(m_fixture.root(), NssTrustStore(location), {})));
    EXPECT_TRUE(registry.instances().back().tlsEnabled);
}

TEST_F(ObjectStorageClient, SwitchesHTTPSWithALocalCertificate)
{
    const ServiceInstance rustfs = create(ServiceKind::rustfs, 23020);
    syncWait(manager().configureTLS(true, rustfs, false));
    const ServiceInstance secured = manager().instances().front();
    EXPECT_TRUE(secured.tlsEnabled);
    const QString folder = manager().directory(rustfs) + u"/certificates"_s;
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{u"rustfs_cert.pem"_s, u"rustfs_key.pem"_s}));
    EXPECT_EQ(test::permissionBits(folder + u"/rustfs_key.pem"_s), 0600);
    EXPECT_EQ(ServiceTLS::directory(secured, m_fixture.root(), true), folder);
    EXPECT_TRUE(m_fixture.registryFile().contains("\"tlsEnabled\": true"));
    EXPECT_EQ(manager().consoleURL(secured), u"https://127.0.0.1:23021/rustfs/console/"_s);

    // The HTTPS client configuration trusts exactly the local authority.
    installClient();
    ObjectStorageClientManager client(&manager(), &m_source, m_release);
    const QString configuration = client.prepareConfiguration(secured);
    EXPECT_EQ(test::readFile(configuration + u"/certs/CAs/kiv.pem"_s),
              test::readFile(m_fixture.root().certificateAuthority() + u"/rootCA.pem"_s));
    EXPECT_EQ(test::permissionBits(configuration + u"/certs/CAs/kiv.pem"_s), 0600);

    syncWait(manager().configureTLS(false, secured, false));
    EXPECT_FALSE(manager().instances().front().tlsEnabled);
    EXPECT_TRUE(QFile::exists(folder + u"/rustfs_cert.pem"_s));

    QFile::remove(folder + u"/rustfs_key.pem"_s);
    EXPECT_EQ(test::outcome([&] { ServiceTLS::validate(secured, m_fixture.root()); }),
              u"The storage HTTPS key is missing. Turn HTTPS off and on again to replace it."_s);

    const ServiceInstance redis = create(ServiceKind::redis, 23030);
    const QString stop = u"Stop this object-storage service before changing HTTPS."_s;
    EXPECT_EQ(test::outcome([&] { syncWait(manager().configureTLS(true, redis, false)); }), stop);
    EXPECT_EQ(test::outcome([&] { syncWait(manager().configureTLS(true, secured, false)); }), stop)
        << "a record read before the last change";
    EXPECT_FALSE(manager().isMaintaining(rustfs));
}

} // namespace
} // namespace kiv
