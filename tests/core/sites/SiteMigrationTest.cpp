#include "core/sites/SiteMigration.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

/// A home folder with the two tools' configuration folders in their layout.
class FakeToolHome
{
public:
    FakeToolHome() { m_home = QDir(m_folder.path()).canonicalPath(); }

    QString home() const { return m_home; }
    QString ruru() const { return m_home + QStringLiteral("/Library/Application Support/Ruru/config/valet"); }
    QString valet() const { return m_home + QStringLiteral("/.config/valet"); }

    QString folder(const QString &relative, const std::map<QString, QByteArray> &files = {}) const
    {
        const QString path = m_home + QLatin1Char('/') + relative;
        QDir().mkpath(path);
        for (const auto &[name, content] : files) {
            test::writeFile(path + QLatin1Char('/') + name, content);
        }
        return path;
    }
    void link(const QString &root, const QString &name, const QString &target) const
    {
        QDir().mkpath(root + QStringLiteral("/Sites"));
        EXPECT_EQ(symlink(QFile::encodeName(target).constData(),
                          QFile::encodeName(root + QStringLiteral("/Sites/") + name).constData()),
                  0);
    }

private:
    QTemporaryDir m_folder;
    QString m_home;
};

TEST(SiteMigration, FindsLinkedAndParkedSitesOfBothTools)
{
    FakeToolHome fake;
    const QString app =
        fake.folder(QStringLiteral("code/app"), {{"index.html", ""}, {".valetphprc", "php@8.2\n"}});
    const QString parked = fake.folder(QStringLiteral("parked"));
    fake.folder(QStringLiteral("parked/Beta"), {{"package.json", "{}"}, {".valetphprc", "8.3.4"}});
    fake.folder(QStringLiteral("parked/alpha"), {{"index.htm", ""}, {".valetphprc", "7"}});
    fake.folder(QStringLiteral("parked/Alpha2"), {{"index.php", ""}});
    fake.folder(QStringLiteral("parked/readme-only"), {{"README.md", ""}});
    fake.folder(QStringLiteral("parked/.hidden"), {{"index.html", ""}});
    const QString shop = fake.folder(QStringLiteral("parked/shop"), {{"index.html", ""}});

    fake.link(fake.ruru(), QStringLiteral("app"), app);
    fake.link(fake.ruru(), QStringLiteral("app-admin"), app);
    fake.link(fake.ruru(), QStringLiteral("store"), shop);
    fake.link(fake.ruru(), QStringLiteral(".secret"), app);
    fake.link(fake.ruru(), QStringLiteral("gone"), fake.home() + QStringLiteral("/missing"));
    fake.folder(QStringLiteral("Library/Application Support/Ruru/config/valet/Sites/plain-folder"));
    test::writeFile(fake.ruru() + QStringLiteral("/config.json"),
                    QByteArray(R"({"tld": "test", "paths": [")") + parked.toUtf8() + R"(", ")" +
                        fake.home().toUtf8() + R"(/unplugged"]})");
    test::writeFile(fake.ruru() + QStringLiteral("/Certificates/app.test.crt"), "certificate");
    test::writeFile(fake.ruru() + QStringLiteral("/Certificates/app.test.key"), "key");
    test::writeFile(fake.ruru() + QStringLiteral("/Certificates/store.test.crt"), "certificate without key");

    const QString valetSite = fake.folder(QStringLiteral("elsewhere/valet-site"), {{"index.html", ""}});
    fake.link(fake.valet(), QStringLiteral("valet-site"), valetSite);
    test::writeFile(fake.valet() + QStringLiteral("/config.json"), "{ not json");

    const SiteMigrationReport report = SiteMigration::discoverRuru(fake.home());

    QStringList names;
    for (const SiteMigrationCandidate &candidate : report.candidates) {
        names.append(candidate.name);
    }
    EXPECT_EQ(names, (QStringList{"alpha", "Alpha2", "app", "Beta", "store", "valet-site"}));

    const auto candidate = [&report](const QString &name) {
        return *std::find_if(report.candidates.begin(), report.candidates.end(),
                             [&name](const SiteMigrationCandidate &c) { return c.name == name; });
    };
    const SiteMigrationCandidate appCandidate = candidate(QStringLiteral("app"));
    EXPECT_EQ(appCandidate.directory, app);
    EXPECT_EQ(appCandidate.source, QStringLiteral("Linked in Ruru / Valet"));
    EXPECT_EQ(appCandidate.phpVersion, QStringLiteral("8.2"));
    EXPECT_EQ(appCandidate.aliases, QStringList{QStringLiteral("app-admin.test")});
    EXPECT_EQ(appCandidate.certificate, fake.ruru() + QStringLiteral("/Certificates/app.test.crt"));
    EXPECT_EQ(appCandidate.privateKey, fake.ruru() + QStringLiteral("/Certificates/app.test.key"));
    EXPECT_EQ(appCandidate.kind, SiteKind::staticSite);

    const SiteMigrationCandidate store = candidate(QStringLiteral("store"));
    EXPECT_EQ(store.source, QStringLiteral("Linked in Ruru / Valet"))
        << "linked and parked: the link comes first";
    EXPECT_EQ(store.aliases, QStringList{QStringLiteral("shop.test")});
    EXPECT_EQ(store.certificate, std::nullopt) << "a certificate without its key brings neither";

    EXPECT_EQ(candidate(QStringLiteral("Beta")).phpVersion, QStringLiteral("8.3.4"));
    EXPECT_EQ(candidate(QStringLiteral("Beta")).kind, SiteKind::node);
    EXPECT_EQ(candidate(QStringLiteral("Beta")).source, QStringLiteral("Parked in Ruru / Valet"));
    EXPECT_EQ(candidate(QStringLiteral("alpha")).phpVersion, std::nullopt) << "7 alone is no version";
    EXPECT_EQ(candidate(QStringLiteral("Alpha2")).kind, SiteKind::php);

    EXPECT_EQ(report.parkedDirectories, (QStringList{parked, fake.home() + QStringLiteral("/unplugged")}));
    EXPECT_EQ(report.warnings,
              (QStringList{QStringLiteral("\u2018gone\u2019 points to a folder that is no longer available."),
                           QStringLiteral("Parked folder \u2018unplugged\u2019 is not available."),
                           QStringLiteral("Could not read ") + fake.valet() +
                               QStringLiteral("/config.json. Existing configuration was left untouched.")}));
}

TEST(SiteMigration, AnEmptyHomeGivesAnEmptyReport)
{
    FakeToolHome fake;
    EXPECT_EQ(SiteMigration::discoverRuru(fake.home()), SiteMigrationReport{});
}

TEST(SiteMigration, ReadsConfigurationUpToItsSizeLimit)
{
    FakeToolHome fake;
    const QString parked = fake.folder(QStringLiteral("parked"));
    fake.folder(QStringLiteral("parked/site"), {{"index.html", ""}});
    QByteArray configuration = QByteArray(R"({"paths": [")") + parked.toUtf8() + R"("]})";
    configuration.append(QByteArray(999'999 - configuration.size(), ' '));
    test::writeFile(fake.valet() + QStringLiteral("/config.json"), configuration);
    EXPECT_EQ(SiteMigration::discoverRuru(fake.home()).candidates.size(), 1u);

    test::writeFile(fake.valet() + QStringLiteral("/config.json"), configuration + ' ');
    const SiteMigrationReport oversized = SiteMigration::discoverRuru(fake.home());
    EXPECT_TRUE(oversized.candidates.empty());
    EXPECT_EQ(oversized.warnings.size(), 1);

    test::writeFile(fake.valet() + QStringLiteral("/config.json"), R"({"paths": 7})");
    EXPECT_EQ(SiteMigration::discoverRuru(fake.home()), SiteMigrationReport{})
        << "paths that are no list: nothing";
}

} // namespace
} // namespace kiv
