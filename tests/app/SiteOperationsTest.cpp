// The app model's site settings and certificate operations on real static sites in a temporary
// home: saving a changed record around a stop and start, HTTPS on and off with the local
// authority (mkcert) and the gateway (caddy), importing a pair and renewing a generated one.
#include "app/model/AppModel.h"
#include "app/model/AppSiteSettings.h"
#include "app/model/AppSiteStart.h"
#include "app/model/AppViewState.h"

#include <functional>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "core/foundation/KIVPaths.h"
#include "core/foundation/SyncWait.h"
#include "core/routing/LocalCertificateTrust.h"
#include "core/sites/SiteManager.h"
#include "package-kit/TestCertificateAuthority.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

mode_t permissions(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777 : 0;
}

/// A port on 127.0.0.1 that another program holds for the life of the object.
class TakenPort
{
public:
    TakenPort() { EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, test::freeLoopbackPort())); }
    std::int64_t port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
};

class SiteOperations : public testing::Test
{
protected:
    SiteOperations()
        : m_dataRoot("KIV_HOME", m_home.filePath(u"data"_s))
        , m_model(AppModel::Settings{
              .root = makeRoot(m_home.filePath(u"data"_s)),
              .sources = PackageSources::fromBuildSettings(),
              .isDefaultRoot = false,
              .hasCustomHome = true,
              .routing = LocalRoutingManager::Context{.root = DataRoot(m_home.filePath(u"data"_s))},
              .sitePorts = test::sitePortsOfItsOwn(),
              .servicePorts = test::servicePortsOfItsOwn(),
          })
    {}
    void TearDown() override { test::awaitWithin(m_model.shutDown()); }

    static DataRoot makeRoot(const QString &path)
    {
        KIVPaths::ensureDirectory(path);
        return DataRoot(path);
    }

    SiteManager &sites() { return m_model.sites(); }

    /// A linked static site on free ports, serving its name.
    Site addSite(const QString &name)
    {
        const QString folder = m_home.filePath(u"projects/"_s + name);
        test::writeFile(folder + u"/index.html"_s, name.toUtf8());
        Site site = sites().link(folder);
        site.port = test::freeLoopbackPort();
        // Chosen here rather than from the registry's fixed range, which tests running side by
        // side would share.
        site.httpsPort = test::freeLoopbackPort();
        syncWait(sites().updateInBackground(site));
        return stored(site.id);
    }

    Site stored(const QUuid &id)
    {
        for (const Site &site : sites().sites()) {
            if (site.id == id) {
                return site;
            }
        }
        ADD_FAILURE() << "no stored site " << id.toString().toStdString();
        return {};
    }

    Site startedSite(const QString &name)
    {
        const Site site = addSite(name);
        test::awaitWithin(m_model.siteStart().startSiteProcess(site, false));
        EXPECT_TRUE(isRunning(site));
        return stored(site.id);
    }

    bool isRunning(const Site &site) { return sites().state(site).isRunning(); }

    /// Turns HTTPS on for a stored site and answers its record afterwards.
    Site secured(const Site &site)
    {
        test::awaitWithin(m_model.siteSettings().setHTTPS(true, site));
        EXPECT_EQ(m_model.activity().front().text, u"Secured "_s + site.name)
            << m_model.error().value_or(QString()).toStdString();
        return stored(site.id);
    }

    QString certificate(const Site &site) { return sites().certificatePath(site); }
    QString key(const Site &site) { return sites().certificateKeyPath(site); }
    QByteArray pair(const Site &site) { return contents(certificate(site)) + contents(key(site)); }

    QString authority() const { return m_home.filePath(u"data/certificates/authority/rootCA.pem"_s); }

    /// The page at https://NAME.test:PORT/ as a client that trusts only `trusted` receives it, or
    /// the client's complaint.
    static QByteArray overHTTPS(const Site &site, const QString &trusted)
    {
        QProcess curl;
        const QString origin = u"%1:%2"_s.arg(site.preferredHostname()).arg(site.httpsPort.value_or(0));
        curl.start(u"curl"_s, {u"--silent"_s, u"--show-error"_s, u"--cacert"_s, trusted, u"--resolve"_s,
                               origin + u":127.0.0.1"_s, u"https://"_s + origin + u"/"_s});
        if (!curl.waitForFinished(30'000)) {
            return "curl did not finish";
        }
        return curl.exitCode() == 0 ? curl.readAllStandardOutput() : curl.readAllStandardError();
    }

    static QByteArray overHTTP(const Site &site)
    {
        return test::httpRequest(static_cast<quint16>(site.port), "/").body;
    }

    bool trustsAuthority()
    {
        const NssTrustStore store(NssTrustStore::userDefault(m_home.path()));
        return test::awaitWithin(
            LocalCertificateTrust::isTrusted(DataRoot(m_home.filePath(u"data"_s)), store, {}));
    }

    /// The user's trust store cannot be opened: its folder is a file.
    void breakTrustStore()
    {
        QDir(m_home.filePath(u".pki"_s)).removeRecursively();
        test::writeFile(m_home.filePath(u".pki"_s), "not a folder");
    }

    /// The local authority's folder is a file, so no certificate can be made, until `repair()`.
    void breakAuthority()
    {
        const QString folder = m_home.filePath(u"data/certificates/authority"_s);
        ASSERT_TRUE(QDir().rename(folder, folder + u"-aside"_s));
        test::writeFile(folder, "not a folder");
    }

    void repair()
    {
        const QString folder = m_home.filePath(u"data/certificates/authority"_s);
        if (QFileInfo(folder).isFile()) {
            QFile::remove(folder);
            QDir().rename(folder + u"-aside"_s, folder);
        }
        QFile::remove(m_home.filePath(u".pki"_s));
    }

    test::FakeHome m_home;
    test::ScopedEnvironmentVariable m_dataRoot;
    AppModel m_model;
};

TEST_F(SiteOperations, ReconfigurationSavesTheRecordAndStartsItWhereItShould)
{
    struct Case
    {
        const char *label;
        bool running;
        bool startIfStopped;
    };
    const Case cases[] = {
        {"running site", true, false},
        {"stopped site", false, false},
        {"stopped site started on request", false, true},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString name = u"site%1"_s.arg(++index);
        const Site before = c.running ? startedSite(name) : addSite(name);
        Site changed = before;
        changed.name = u"Renamed "_s + name;
        changed.port = test::freeLoopbackPort();

        EXPECT_TRUE(
            test::awaitWithin(m_model.siteSettings().reconfigureSite(changed, before, c.startIfStopped)));
        EXPECT_EQ(m_model.activity().front().text, u"Updated Renamed "_s + name);
        EXPECT_FALSE(m_model.activity().front().failed);
        EXPECT_EQ(stored(before.id), changed);
        EXPECT_TRUE(m_model.siteSettings().busySites().empty());
        const bool expectRunning = c.running || c.startIfStopped;
        EXPECT_EQ(isRunning(changed), expectRunning);
        if (expectRunning) {
            EXPECT_EQ(overHTTP(changed), name.toUtf8()) << "served on the new record's port";
        }
    }
    EXPECT_FALSE(m_model.error().has_value());
}

TEST_F(SiteOperations, ReconfigurationRefusesARecordThatChangedSinceThePageReadIt)
{
    const Site page = startedSite(u"shop"_s);
    // Someone else renames the site while its settings are open.
    sites().stop(page, true);
    test::awaitWithin(SiteManager::waitForProcessCleanup());
    Site edited = page;
    edited.name = u"Edited elsewhere"_s;
    syncWait(sites().updateInBackground(edited));
    test::awaitWithin(m_model.siteStart().startSiteProcess(edited, false));
    const std::size_t lines = m_model.activity().size();

    Site changed = page;
    changed.port = test::freeLoopbackPort();
    EXPECT_FALSE(test::awaitWithin(m_model.siteSettings().reconfigureSite(changed, page, false)));
    EXPECT_EQ(m_model.error(),
              u"This site changed while Site Settings was open. Close and reopen its settings to "
              "review the current values."_s);
    EXPECT_EQ(stored(page.id), edited);
    EXPECT_TRUE(isRunning(edited));
    EXPECT_EQ(m_model.activity().size(), lines);
    EXPECT_TRUE(m_model.siteSettings().busySites().empty());
}

TEST_F(SiteOperations, ANewRecordThatCannotStartGivesWayToThePreviousOne)
{
    struct Case
    {
        const char *label;
        bool hadPair;
    };
    const Case cases[] = {{"no certificate before", false}, {"a certificate before", true}};
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString name = u"blog%1"_s.arg(++index);
        Site before = startedSite(name);
        if (c.hadPair) {
            const Site https = secured(before);
            test::awaitWithin(m_model.siteSettings().setHTTPS(false, https));
            before = stored(before.id);
            ASSERT_TRUE(QFile::exists(key(before)));
        }
        const QByteArray previousPair = pair(before);
        const TakenPort taken;
        Site changed = before;
        changed.name = u"Changed "_s + name;
        changed.httpsEnabled = true;
        changed.httpsPort = taken.port();
        const std::size_t lines = m_model.activity().size();

        EXPECT_FALSE(test::awaitWithin(m_model.siteSettings().reconfigureSite(changed, before, false)));
        EXPECT_EQ(m_model.error(), u"HTTPS port %1 is already in use."_s.arg(taken.port()));
        EXPECT_EQ(m_model.activity().size(), lines) << "a failed reconfiguration writes no line";
        EXPECT_EQ(stored(before.id), before);
        EXPECT_EQ(pair(before), previousPair);
        EXPECT_EQ(QFile::exists(certificate(before)), c.hadPair);
        EXPECT_EQ(QFile::exists(key(before)), c.hadPair);
        EXPECT_TRUE(isRunning(before));
        EXPECT_EQ(overHTTP(before), name.toUtf8());
        EXPECT_TRUE(m_model.siteSettings().busySites().empty());
        m_model.setError(std::nullopt);
    }
}

TEST_F(SiteOperations, TheThrowingReconfigurationHandsItsFailureToTheCallerAndLeavesTheBannerAlone)
{
    const Site before = startedSite(u"blog"_s);
    const TakenPort taken;
    Site unstartable = before;
    unstartable.httpsEnabled = true;
    unstartable.httpsPort = taken.port();
    Site renamedElsewhere = before;
    renamedElsewhere.name = u"Renamed elsewhere"_s;
    Site renamed = before;
    renamed.name = u"Renamed"_s;
    struct Case
    {
        const char *label;
        Site changed;
        Site expected;
        QString failure;
    };
    const Case cases[] = {
        {"the new record cannot start", unstartable, before,
         u"HTTPS port %1 is already in use."_s.arg(taken.port())},
        {"the record changed since it was read", renamed, renamedElsewhere,
         u"This site changed while Site Settings was open. Close and reopen its settings to review the "
         u"current values."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t lines = m_model.activity().size();
        EXPECT_EQ(test::awaitOutcome(m_model.siteSettings().reconfigure(c.changed, c.expected, false)),
                  c.failure);
        EXPECT_FALSE(m_model.error().has_value()) << "the caller shows the failure";
        EXPECT_EQ(m_model.activity().size(), lines);
        EXPECT_EQ(stored(before.id), before);
        EXPECT_TRUE(isRunning(before));
        EXPECT_TRUE(m_model.siteSettings().busySites().empty());
    }
}

TEST_F(SiteOperations, HTTPSTurnsOnAndOffForARunningSite)
{
    const Site site = startedSite(u"blog"_s);
    const Site https = secured(site);
    EXPECT_TRUE(https.httpsEnabled);
    EXPECT_TRUE(isRunning(https));
    EXPECT_EQ(overHTTPS(https, authority()), "blog") << "a certificate the local authority signed";
    EXPECT_TRUE(trustsAuthority());

    const QByteArray generated = pair(https);
    test::awaitWithin(m_model.siteSettings().setHTTPS(false, https));
    EXPECT_EQ(m_model.activity().front().text, u"Disabled HTTPS for blog"_s);
    const Site plain = stored(site.id);
    EXPECT_FALSE(plain.httpsEnabled);
    EXPECT_EQ(plain.certificateSource, SiteCertificateSource::generated);
    EXPECT_EQ(pair(plain), generated) << "the pair stays for the next time";
    EXPECT_TRUE(isRunning(plain));
    EXPECT_EQ(overHTTP(plain), "blog");
    EXPECT_FALSE(m_model.error().has_value());
    EXPECT_TRUE(m_model.siteSettings().busySites().empty());
}

TEST_F(SiteOperations, HTTPSSwitchRefusesARecordEditedSinceItsPageReadIt)
{
    const QString refusal =
        u"This site changed while its page was open. Review its current settings and try again."_s;
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabling" : "disabling");
        const QString name = enabled ? u"on"_s : u"off"_s;
        Site page = addSite(name);
        if (!enabled) {
            page = secured(page);
        }
        const QByteArray pairBefore = pair(page);
        Site edited = page;
        edited.name = u"Edited "_s + name;
        syncWait(sites().updateInBackground(edited));

        test::awaitWithin(m_model.siteSettings().setHTTPS(enabled, page));
        EXPECT_EQ(m_model.error(), refusal);
        const QString title = enabled ? u"Secured "_s + name : u"Disabled HTTPS for "_s + name;
        EXPECT_EQ(m_model.activity().front().text, title + u": "_s + refusal);
        EXPECT_TRUE(m_model.activity().front().failed);
        EXPECT_EQ(stored(page.id), edited) << "the edit made elsewhere stays";
        EXPECT_EQ(pair(page), pairBefore);
        EXPECT_TRUE(m_model.siteSettings().busySites().empty());
        m_model.setError(std::nullopt);
    }
}

TEST_F(SiteOperations, AFailedHTTPSSwitchPutsBackThePairAndRecordItReplaced)
{
    struct Case
    {
        const char *label;
        bool hadPair;
    };
    const Case cases[] = {{"no certificate before", false}, {"a certificate before", true}};
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString name = u"shop%1"_s.arg(++index);
        Site before = startedSite(name);
        if (c.hadPair) {
            test::awaitWithin(m_model.siteSettings().setHTTPS(false, secured(before)));
            before = stored(before.id);
        }
        const QByteArray previousPair = pair(before);
        breakTrustStore();

        test::awaitWithin(m_model.siteSettings().setHTTPS(true, before));
        ASSERT_TRUE(m_model.error().has_value());
        EXPECT_EQ(m_model.activity().front().text, u"Secured "_s + name + u": "_s + *m_model.error());
        EXPECT_EQ(stored(before.id), before);
        EXPECT_EQ(pair(before), previousPair) << "the pair made for the failed switch is gone";
        EXPECT_EQ(QFile::exists(key(before)), c.hadPair);
        EXPECT_TRUE(isRunning(before));
        EXPECT_EQ(overHTTP(before), name.toUtf8());
        m_model.setError(std::nullopt);
        repair();
    }
}

TEST_F(SiteOperations, RenewalBacksUpThePreviousPairAndServesANewOne)
{
    Site site = secured(startedSite(u"blog"_s));
    const QString backups = QFileInfo(certificate(site)).dir().filePath(u"previous"_s);
    QStringList pairs{QString::fromLatin1(pair(site))};
    for (int renewal = 1; renewal <= 2; ++renewal) {
        SCOPED_TRACE(renewal);
        EXPECT_TRUE(test::awaitWithin(m_model.siteSettings().renewCertificate(site)))
            << m_model.error().value_or(QString()).toStdString();
        EXPECT_EQ(m_model.activity().front().text, u"Renewed local certificate for blog"_s);
        site = stored(site.id);
        pairs << QString::fromLatin1(pair(site));
        EXPECT_NE(pairs.back(), pairs.at(renewal - 1)) << "a new certificate and key";
        EXPECT_TRUE(isRunning(site));
        EXPECT_EQ(overHTTPS(site, authority()), "blog");
    }
    // One folder per renewal, each with the pair as it was before that renewal.
    const QStringList folders = QDir(backups).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(folders.size(), 2);
    QStringList saved;
    for (const QString &folder : folders) {
        EXPECT_FALSE(QUuid::fromString(folder).isNull()) << folder.toStdString();
        EXPECT_EQ(folder, folder.toUpper());
        const QString path = backups + u"/"_s + folder;
        saved << QString::fromLatin1(contents(path + u"/certificate.pem"_s) + contents(path + u"/key.pem"_s));
        EXPECT_EQ(permissions(path + u"/key.pem"_s), 0600u);
        EXPECT_EQ(permissions(path), 0700u);
    }
    saved.sort();
    QStringList expected{pairs.at(0), pairs.at(1)};
    expected.sort();
    EXPECT_EQ(saved, expected);
    EXPECT_EQ(permissions(key(site)), 0600u);
    EXPECT_TRUE(m_model.siteSettings().busySites().empty());
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0) << "the same modes for an ordinary user";
    }
}

TEST_F(SiteOperations, AFailedRenewalLeavesThePreviousPairServing)
{
    struct Case
    {
        const char *label;
        bool authorityBroken; // else the trust store is
    };
    const Case cases[] = {
        {"the local authority cannot make a certificate", true},
        {"the new certificate cannot be trusted", false},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString name = u"blog%1"_s.arg(++index);
        const Site site = secured(startedSite(name));
        const QByteArray previousPair = pair(site);
        const QString trusted = m_home.filePath(name + u"-authority.pem"_s);
        ASSERT_TRUE(QFile::copy(authority(), trusted));
        if (c.authorityBroken) {
            breakAuthority();
        } else {
            breakTrustStore();
        }
        const std::size_t lines = m_model.activity().size();

        EXPECT_FALSE(test::awaitWithin(m_model.siteSettings().renewCertificate(site)));
        EXPECT_TRUE(m_model.error().has_value());
        EXPECT_EQ(m_model.activity().size(), lines);
        EXPECT_EQ(stored(site.id), site);
        EXPECT_EQ(pair(site), previousPair);
        EXPECT_EQ(permissions(key(site)), 0600u);
        EXPECT_TRUE(isRunning(site));
        EXPECT_EQ(overHTTPS(site, trusted), name.toUtf8());
        EXPECT_TRUE(m_model.siteSettings().busySites().empty());
        m_model.setError(std::nullopt);
        repair();
    }
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0) << "the same modes for an ordinary user";
    }
}

TEST_F(SiteOperations, RenewalRefusesARecordThatChanged)
{
    struct Case
    {
        const char *label;
        std::function<void(SiteManager &, Site)> change;
    };
    const Case cases[] = {
        {"renamed",
         [](SiteManager &sites, Site site) {
             site.name = u"Renamed"_s;
             syncWait(sites.updateInBackground(site));
         }},
        {"removed", [](SiteManager &sites, Site site) { sites.unlink(site); }},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const Site page = secured(addSite(u"site%1"_s.arg(++index)));
        c.change(sites(), page);
        const QByteArray pairBefore = pair(page);
        const std::size_t lines = m_model.activity().size();

        EXPECT_FALSE(test::awaitWithin(m_model.siteSettings().renewCertificate(page)));
        EXPECT_EQ(m_model.error(),
                  u"This site changed while the certificate window was open. Reopen it to review "
                  "the current settings."_s);
        EXPECT_EQ(m_model.activity().size(), lines);
        EXPECT_EQ(pair(page), pairBefore);
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(certificate(page)).dir().filePath(u"previous"_s)));
        EXPECT_TRUE(m_model.siteSettings().busySites().empty());
        m_model.setError(std::nullopt);
    }
}

TEST_F(SiteOperations, ImportInstallsAGoodPairAndRestartsTheSiteAsItWasAfterABadOne)
{
    const test::TestCertificateAuthority issuer;
    const QString issuerFile = m_home.filePath(u"issuer.pem"_s);
    test::writeFile(issuerFile, issuer.certificate().toPem());
    struct Case
    {
        const char *label;
        bool matchingKey;
    };
    const Case cases[] = {{"matching key", true}, {"key of another certificate", false}};
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString name = u"shop%1"_s.arg(++index);
        const Site before = startedSite(name);
        const auto issued = issuer.issueServerCertificate(before.hostnames());
        const auto other = issuer.issueServerCertificate(before.hostnames());
        const QString certificateFile = m_home.filePath(name + u"-certificate.pem"_s);
        const QString keyFile = m_home.filePath(name + u"-key.pem"_s);
        test::writeFile(certificateFile, issued.certificate.toPem());
        test::writeFile(keyFile, (c.matchingKey ? issued.key : other.key).toPem(), 0600);
        const std::size_t lines = m_model.activity().size();

        const bool imported =
            test::awaitWithin(m_model.siteSettings().importCertificate(before, certificateFile, keyFile));
        EXPECT_EQ(imported, c.matchingKey);
        const Site after = stored(before.id);
        EXPECT_TRUE(isRunning(after));
        EXPECT_TRUE(m_model.siteSettings().busySites().empty());
        if (c.matchingKey) {
            EXPECT_EQ(m_model.activity().front().text, u"Imported certificate for "_s + name);
            EXPECT_EQ(after.certificateSource, SiteCertificateSource::custom);
            EXPECT_TRUE(after.httpsEnabled);
            EXPECT_EQ(contents(certificate(after)), issued.certificate.toPem());
            EXPECT_EQ(overHTTPS(after, issuerFile), name.toUtf8());
            EXPECT_FALSE(m_model.error().has_value());
        } else {
            EXPECT_TRUE(m_model.error().has_value() && !m_model.error()->isEmpty());
            EXPECT_EQ(m_model.activity().size(), lines);
            EXPECT_EQ(after, before);
            EXPECT_FALSE(QFile::exists(certificate(after)));
            EXPECT_EQ(overHTTP(after), name.toUtf8());
        }
    }
}

QCoro::Task<bool> switchedOn(AppModel *model, Site site)
{
    co_await model->siteSettings().setHTTPS(true, std::move(site));
    co_return false;
}

TEST_F(SiteOperations, ASecondOperationOnABusySiteIsTurnedAwaySilently)
{
    const Site site = startedSite(u"busy"_s);
    Site changed = site;
    changed.port = test::freeLoopbackPort();
    QCoro::Task<bool> first = m_model.siteSettings().reconfigureSite(changed, site, false);
    ASSERT_FALSE(first.isReady());
    ASSERT_TRUE(m_model.siteSettings().busySites().contains(site.id));
    const std::size_t lines = m_model.activity().size();

    struct Case
    {
        const char *label;
        std::function<QCoro::Task<bool>()> call;
    };
    const Case cases[] = {
        {"reconfigure", [&] { return m_model.siteSettings().reconfigureSite(changed, site, false); }},
        {"HTTPS", [&] { return switchedOn(&m_model, site); }},
        {"import",
         [&] { return m_model.siteSettings().importCertificate(site, u"/none.pem"_s, u"/none-key.pem"_s); }},
        {"renew", [&] { return m_model.siteSettings().renewCertificate(site); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QCoro::Task<bool> second = c.call();
        EXPECT_TRUE(second.isReady()) << "answered at once";
        EXPECT_FALSE(test::awaitWithin(std::move(second)));
        EXPECT_FALSE(m_model.error().has_value());
        EXPECT_EQ(m_model.activity().size(), lines);
        EXPECT_TRUE(m_model.siteSettings().busySites().contains(site.id));
    }

    EXPECT_TRUE(test::awaitWithin(std::move(first)));
    EXPECT_TRUE(m_model.siteSettings().busySites().empty());
    EXPECT_EQ(stored(site.id), changed);
    EXPECT_TRUE(isRunning(changed));
}

} // namespace
} // namespace kiv
