#include "core/sites/SiteManager.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "SiteTestSupport.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/sites/SiteMigration.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

class SiteManagerImportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The other tool's layout in a fake home folder inside the workspace.
        m_home = m_workspace.makeProject(QStringLiteral("home"));
        const QString root = m_home + QStringLiteral("/.config/valet");
        m_app = QDir(m_workspace.makeProject(QStringLiteral("code/app"),
                                             {{"index.html", ""}, {".valetphprc", "8.2"}}))
                    .canonicalPath();
        m_shop =
            QDir(m_workspace.makeProject(QStringLiteral("code/shop"), {{"index.html", ""}})).canonicalPath();
        QDir().mkpath(root + QStringLiteral("/Sites"));
        for (const auto &[name, target] :
             {std::pair{"app", m_app}, std::pair{"app-admin", m_app}, std::pair{"shop", m_shop}}) {
            EXPECT_EQ(
                symlink(
                    QFile::encodeName(target).constData(),
                    QFile::encodeName(root + QStringLiteral("/Sites/") + QLatin1String(name)).constData()),
                0);
        }
        test::writeFile(root + QStringLiteral("/Certificates/app.test.crt"), "certificate");
        test::writeFile(root + QStringLiteral("/Certificates/app.test.key"), "key");
        manager().stopWatchingParkedFolders();
    }

    SiteManager &manager() { return m_workspace.manager(); }
    std::vector<SiteMigrationCandidate> candidates() const
    {
        return SiteMigration::discoverRuru(m_home).candidates;
    }

    test::SiteWorkspace m_workspace;
    QString m_home;
    QString m_app;
    QString m_shop;
};

TEST_F(SiteManagerImportTest, ImportsChosenCandidatesStoppedByHandWithTheirExtras)
{
    const std::vector<SiteMigrationCandidate> found = candidates();
    ASSERT_EQ(found.size(), 2u);
    const std::vector<Site> imported = syncWait(manager().importCandidatesWithSettings(found, true, false));
    ASSERT_EQ(imported.size(), 2u);
    EXPECT_EQ(imported[0].name, QStringLiteral("app"));
    EXPECT_EQ(imported[0].path, m_app);
    EXPECT_EQ(imported[0].phpVersion, QStringLiteral("8.2"));
    EXPECT_EQ(imported[0].aliases, QStringList{QStringLiteral("app-admin.test")});
    EXPECT_EQ(manager().sites(), imported);

    // Stopped by hand: even in a parked folder whose sites start automatically, they wait.
    syncWait(manager().park(QFileInfo(m_app).path()));
    EXPECT_TRUE(manager().automaticStartCandidates().empty());

    const std::vector<Site> again = syncWait(manager().importCandidatesWithSettings(found, false, false));
    EXPECT_EQ(again, imported) << "folders that are sites already come back untouched";
}

TEST_F(SiteManagerImportTest, AFailureRemovesWhatThisImportAdded)
{
    const Site existing = manager().link(m_shop);
    std::vector<SiteMigrationCandidate> chosen = candidates();
    // Enough sites that the import saves more than one batch before the refusal.
    std::vector<QString> more;
    for (int index = 0; index < 5; ++index) {
        SiteMigrationCandidate extra = chosen.front();
        extra.name = QStringLiteral("extra %1").arg(index);
        extra.aliases.clear();
        extra.directory =
            QDir(m_workspace.makeProject(QStringLiteral("code/extra%1").arg(index))).canonicalPath();
        more.push_back(extra.directory);
        chosen.push_back(extra);
    }
    SiteMigrationCandidate broken = chosen.front();
    broken.name = QStringLiteral("   ");
    broken.directory = QDir(m_workspace.makeProject(QStringLiteral("code/third"))).canonicalPath();
    chosen.push_back(broken);

    try {
        syncWait(manager().importCandidatesWithSettings(chosen, true, false));
        FAIL();
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Give the site a name between 1 and 120 characters."));
    }
    EXPECT_EQ(manager().sites(), std::vector<Site>{existing}) << "the site that was there before stays";
    // Each folder the import linked is excluded, as a removal of its site would do, whether its
    // batch was saved before the refusal or not.
    EXPECT_TRUE(manager().excludedPaths().contains(m_app));
    for (const QString &folder : more) {
        EXPECT_TRUE(manager().excludedPaths().contains(folder)) << folder.toStdString();
    }
    EXPECT_FALSE(manager().excludedPaths().contains(broken.directory));
    m_workspace.reload();
    EXPECT_EQ(manager().sites(), std::vector<Site>{existing}) << "the file holds the same";
    EXPECT_EQ(manager().excludedPaths().size(), more.size() + 1);
}

TEST_F(SiteManagerImportTest, CertificatesComeOverAndTurnHTTPSOn)
{
    // The other tool's pair for app.test, made by the real mkcert under an authority of its own.
    const QString certificates = m_home + QStringLiteral("/.config/valet/Certificates");
    QProcess mkcert;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CAROOT"), m_home + QStringLiteral("/authority"));
    mkcert.setProcessEnvironment(environment);
    mkcert.start(QStringLiteral("mkcert"), {"-cert-file", certificates + "/app.test.crt", "-key-file",
                                            certificates + "/app.test.key", "app.test", "app-admin.test"});
    ASSERT_TRUE(mkcert.waitForFinished(60'000));
    ASSERT_EQ(mkcert.exitCode(), 0) << mkcert.readAllStandardError().toStdString();

    const std::vector<Site> imported =
        syncWait(manager().importCandidatesWithSettings(candidates(), true, true));
    ASSERT_EQ(imported.size(), 2u);
    const Site &app = imported[0];
    EXPECT_TRUE(app.httpsEnabled);
    EXPECT_EQ(app.certificateSource, SiteCertificateSource::custom);
    EXPECT_TRUE(app.httpsPort.has_value());
    EXPECT_EQ(manager().sites(), imported) << "the result carries the saved state";
    QFile live(manager().certificatePath(app));
    ASSERT_TRUE(live.open(QIODevice::ReadOnly));
    QFile original(certificates + QStringLiteral("/app.test.crt"));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_EQ(live.readAll(), original.readAll());
    EXPECT_FALSE(imported[1].httpsEnabled) << "shop had no pair";
    EXPECT_TRUE(manager().excludedPaths().empty());
}

TEST_F(SiteManagerImportTest, ARefusedCertificateUndoesTheImport)
{
    // The fixture's pair is no certificate at all: the import's own check refuses it.
    try {
        syncWait(manager().importCandidatesWithSettings(candidates(), false, true));
        FAIL();
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("Choose a valid PEM certificate or PEM certificate chain, with the site's "
                                 "certificate first."));
    }
    EXPECT_TRUE(manager().sites().empty());
}

} // namespace
} // namespace kiv
