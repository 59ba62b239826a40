#include "core/sites/SiteDiscovery.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/sites/SiteDriverConfiguration.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using Files = std::map<QString, QByteArray>;

QByteArray composer(const char *packages)
{
    return QByteArray("{\"require\": {") + packages + "}}";
}

/// Makes a fresh folder holding `files` (a name ending in "/" is a folder).
QString makeTree(const QTemporaryDir &parent, const QString &name, const Files &files)
{
    const QString folder = parent.filePath(name);
    QDir().mkpath(folder);
    for (const auto &[relative, content] : files) {
        const QString path = folder + QLatin1Char('/') + relative;
        if (relative.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(path);
        } else {
            test::writeFile(path, content);
        }
    }
    return folder;
}

struct Expected
{
    SiteFramework framework;
    std::optional<QString> documentRoot;
    QString frontController;
    SiteKind kind;
    QString label;
};

TEST(SiteDetection, RecognisesEachFrameworkWithItsDocumentRootAndEntry)
{
    struct Case
    {
        const char *label;
        Files files;
        Expected expected;
    };
    const Case cases[] = {
        {"october by package",
         {{"composer.json", composer("\"october/rain\": \"*\"")}, {"index.php", ""}},
         {SiteFramework::october, std::nullopt, "index.php", SiteKind::php, "October CMS"}},
        {"statamic wins over laravel",
         {{"composer.json", composer("\"laravel/framework\": \"*\", \"statamic/cms\": \"*\"")},
          {"artisan", ""}},
         {SiteFramework::statamic, "public", "index.php", SiteKind::laravel, "Statamic"}},
        {"laravel by artisan without public/index.php",
         {{"artisan", ""}},
         {SiteFramework::laravel, "public", "index.php", SiteKind::laravel, "Laravel"}},
        {"contao in web",
         {{"composer.json", composer("\"contao/core-bundle\": \"*\"")}, {"web/index.php", ""}},
         {SiteFramework::contao, "web", "index.php", SiteKind::php, "Contao"}},
        {"symfony with app.php in web",
         {{"bin/console", ""}, {"web/app.php", ""}},
         {SiteFramework::symfony, "web", "app.php", SiteKind::php, "Symfony"}},
        {"symfony prefers public/index.php",
         {{"bin/console", ""}, {"web/app.php", ""}, {"public/index.php", ""}},
         {SiteFramework::symfony, "public", "index.php", SiteKind::php, "Symfony"}},
        {"bedrock, never wordpress",
         {{"web/wp/wp-settings.php", ""}, {"wp-settings.php", ""}},
         {SiteFramework::bedrock, "web", "index.php", SiteKind::php, "Bedrock"}},
        {"wordpress",
         {{"wp-includes/", ""}, {"index.php", ""}},
         {SiteFramework::wordpress, std::nullopt, "index.php", SiteKind::php, "WordPress"}},
        {"drupal in docroot",
         {{"docroot/core/lib/Drupal.php", ""}, {"docroot/index.php", ""}, {"index.php", ""}},
         {SiteFramework::drupal, "docroot", "index.php", SiteKind::php, "Drupal"}},
        {"craft",
         {{"craft", ""}, {"web/index.php", ""}},
         {SiteFramework::craft, "web", "index.php", SiteKind::php, "Craft CMS"}},
        {"cakephp",
         {{"composer.json", composer("\"cakephp/cakephp\": \"*\"")}, {"app/webroot/index.php", ""}},
         {SiteFramework::cakePHP, "app/webroot", "index.php", SiteKind::php, "CakePHP"}},
        {"codeigniter 4 by spark",
         {{"spark", ""}, {"public/index.php", ""}},
         {SiteFramework::codeIgniter, "public", "index.php", SiteKind::php, "CodeIgniter"}},
        {"codeigniter 3 needs both markers",
         {{"application/config/config.php", ""}, {"system/core/CodeIgniter.php", ""}},
         {SiteFramework::codeIgniter, std::nullopt, "index.php", SiteKind::php, "CodeIgniter"}},
        {"codeigniter 3 with one marker falls through",
         {{"application/config/config.php", ""}, {"index.php", ""}},
         {SiteFramework::generic, std::nullopt, "index.php", SiteKind::php, "PHP"}},
        {"laminas by prefix",
         {{"composer.json", composer("\"mezzio/mezzio\": \"*\"")}},
         {SiteFramework::laminas, "public", "index.php", SiteKind::php, "Laminas"}},
        {"zend by prefix",
         {{"composer.json", composer("\"zendframework/zend-mvc\": \"*\"")}, {"index.php", ""}},
         {SiteFramework::zend, std::nullopt, "index.php", SiteKind::php, "Zend"}},
        {"slim",
         {{"composer.json", composer("\"slim/slim\": \"*\"")}, {"public/index.php", ""}},
         {SiteFramework::slim, "public", "index.php", SiteKind::php, "Slim"}},
        {"expressionengine",
         {{"system/ee/legacy/", ""}},
         {SiteFramework::expressionEngine, std::nullopt, "index.php", SiteKind::php, "ExpressionEngine"}},
        {"joomla",
         {{"administrator/", ""}, {"libraries/src/Version.php", ""}},
         {SiteFramework::joomla, std::nullopt, "index.php", SiteKind::php, "Joomla"}},
        {"kirby",
         {{"kirby/bootstrap.php", ""}},
         {SiteFramework::kirby, std::nullopt, "index.php", SiteKind::php, "Kirby"}},
        {"magento 2",
         {{"bin/magento", ""}, {"app/bootstrap.php", ""}},
         {SiteFramework::magento2, "pub", "index.php", SiteKind::php, "Magento 2"}},
        {"jigsaw without build output",
         {{"composer.json", composer("\"tightenco/jigsaw\": \"*\"")}},
         {SiteFramework::jigsaw, "build_local", "index.php", SiteKind::staticSite, "Jigsaw"}},
        {"sculpin with production output",
         {{"composer.json", composer("\"sculpin/sculpin\": \"*\"")}, {"output_prod/index.html", ""}},
         {SiteFramework::sculpin, "output_prod", "index.php", SiteKind::staticSite, "Sculpin"}},
        {"phpmyadmin by composer name",
         {{"composer.json", "{\"name\": \"phpmyadmin/phpmyadmin\"}"}},
         {SiteFramework::phpMyAdmin, std::nullopt, "index.php", SiteKind::php, "phpMyAdmin"}},
        {"phpmyadmin by its four files",
         {{"index.php", ""},
          {"config.sample.inc.php", ""},
          {"libraries/classes/Version.php", ""},
          {"libraries/classes/Plugins/Auth/AuthenticationCookie.php", ""}},
         {SiteFramework::phpMyAdmin, std::nullopt, "index.php", SiteKind::php, "phpMyAdmin"}},
        {"generic in webroot",
         {{"webroot/index.php", ""}},
         {SiteFramework::generic, "webroot", "index.php", SiteKind::php, "PHP"}},
        {"generic by composer.json alone",
         {{"composer.json", "{}"}},
         {SiteFramework::generic, std::nullopt, "index.php", SiteKind::php, "PHP"}},
        {"require as a list adds no packages",
         {{"composer.json", "{\"require\": [\"laravel/framework\"]}"}},
         {SiteFramework::generic, std::nullopt, "index.php", SiteKind::php, "PHP"}},
        {"custom driver decides alone",
         {{"kiv-driver.json",
           R"({"schemaVersion": 1, "name": "Shop", "kind": "static", "documentRoot": "dist", "spaFallback": true})"},
          {"dist/", ""},
          {"artisan", ""}},
         {SiteFramework::custom, "dist", "index.php", SiteKind::staticSite, "Shop"}},
    };
    QTemporaryDir parent;
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString folder = makeTree(parent, QString::number(index++), c.files);
        const std::optional<SiteDriver> driver = SiteDiscovery::driver(folder);
        ASSERT_TRUE(driver.has_value());
        EXPECT_EQ(driver->framework, c.expected.framework);
        EXPECT_EQ(driver->documentRoot, c.expected.documentRoot);
        EXPECT_EQ(driver->frontController, c.expected.frontController);
        EXPECT_EQ(driver->kind, c.expected.kind);
        EXPECT_EQ(driver->label(), c.expected.label);
    }
}

TEST(SiteDetection, LeavesUnrecognisedAndBrokenFoldersWithoutDriver)
{
    QTemporaryDir parent;
    const QString empty = makeTree(parent, QStringLiteral("empty"), {});
    EXPECT_EQ(SiteDiscovery::driver(empty), std::nullopt);

    const QString brokenDriver =
        makeTree(parent, QStringLiteral("broken"),
                 {{"kiv-driver.json", "{"}, {"artisan", ""}, {"public/index.php", ""}});
    EXPECT_EQ(SiteDiscovery::driver(brokenDriver), std::nullopt);

    // An oversized composer.json is not read: a Statamic project is then found as Laravel by artisan.
    QByteArray large = composer("\"statamic/cms\": \"*\"");
    large.append(QByteArray(1'048'577 - large.size(), ' '));
    const QString statamic =
        makeTree(parent, QStringLiteral("large"), {{"composer.json", large}, {"artisan", ""}});
    EXPECT_EQ(SiteDiscovery::driver(statamic)->framework, SiteFramework::laravel);

    // A marker that is a link is no regular file, so no phpMyAdmin; the link counts as a path.
    const QString linked = makeTree(parent, QStringLiteral("linked"),
                                    {{"config.sample.inc.php", ""},
                                     {"libraries/classes/Version.php", ""},
                                     {"libraries/classes/Plugins/Auth/AuthenticationCookie.php", ""},
                                     {"real.php", ""}});
    ASSERT_EQ(symlink("real.php", QFile::encodeName(linked + QStringLiteral("/index.php")).constData()), 0);
    EXPECT_FALSE(SiteDiscovery::isPHPMyAdmin(linked));
    EXPECT_EQ(SiteDiscovery::driver(linked)->framework, SiteFramework::generic);

    // composer.json reached through a link out of the project is not read.
    const QString outside =
        makeTree(parent, QStringLiteral("outside"), {{"composer.json", composer("\"slim/slim\": \"*\"")}});
    const QString through = makeTree(parent, QStringLiteral("through"), {});
    ASSERT_EQ(symlink(QFile::encodeName(outside + QStringLiteral("/composer.json")).constData(),
                      QFile::encodeName(through + QStringLiteral("/composer.json")).constData()),
              0);
    EXPECT_EQ(SiteDiscovery::driver(through)->framework, SiteFramework::generic);
}

TEST(SiteDetection, FrameworkLabelsOfRecords)
{
    QTemporaryDir parent;
    Site site;
    site.path = makeTree(parent, QStringLiteral("app"), {{"artisan", ""}});
    site.kind = SiteKind::laravel;
    EXPECT_EQ(site.frameworkLabel(), QStringLiteral("Laravel"));
    EXPECT_EQ(site.framework(), SiteFramework::laravel);
    site.kind = SiteKind::node;
    EXPECT_EQ(site.driver(), std::nullopt);
    EXPECT_EQ(site.frameworkLabel(), QStringLiteral("Node.js"));
    site.kind = SiteKind::proxy;
    EXPECT_EQ(site.frameworkLabel(), QStringLiteral("Proxy"));
    site.kind = SiteKind::staticSite;
    site.path = makeTree(parent, QStringLiteral("plain"), {});
    EXPECT_EQ(site.frameworkLabel(), QStringLiteral("Static"));
}

TEST(SiteDetection, InspectionSaysWhatAFolderWouldBecome)
{
    QTemporaryDir parent;
    struct Case
    {
        const char *label;
        Files files;
        SiteKind kind;
        bool isProject;
        bool hasDriver;
        bool hasError;
    };
    const Case cases[] = {
        {"static page", {{"index.htm", ""}}, SiteKind::staticSite, true, false, false},
        {"node project", {{"package.json", "{}"}}, SiteKind::node, true, false, false},
        {"empty folder", {}, SiteKind::staticSite, false, false, false},
        {"laravel", {{"artisan", ""}}, SiteKind::laravel, true, true, false},
        {"broken driver file with package.json",
         {{"kiv-driver.json", "[]"}, {"package.json", "{}"}},
         SiteKind::node,
         true,
         false,
         true},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString folder = makeTree(parent, QString::number(index++), c.files);
        const SiteDiscovery::Inspection inspection = SiteDiscovery::inspect(folder);
        EXPECT_EQ(inspection.kind, c.kind);
        EXPECT_EQ(inspection.isProject, c.isProject);
        EXPECT_EQ(inspection.driver.has_value(), c.hasDriver);
        EXPECT_EQ(inspection.configurationError.has_value(), c.hasError);
        EXPECT_EQ(SiteDiscovery::kind(folder), c.kind);
        EXPECT_EQ(SiteDiscovery::looksLikeProject(folder), c.isProject);
    }
    const QString broken = parent.filePath(QStringLiteral("4"));
    EXPECT_EQ(SiteDiscovery::inspect(broken).configurationError,
              QStringLiteral("kiv-driver.json must contain a JSON object smaller than 64 KB."));
}

TEST(SiteDetection, NodeScriptsNeedTextValues)
{
    QTemporaryDir parent;
    const QString good =
        makeTree(parent, QStringLiteral("good"),
                 {{"package.json", R"({"scripts": {"dev": "vite", "build": "vite build"}})"}});
    EXPECT_EQ(SiteDiscovery::nodeScripts(good),
              (std::map<QString, QString>{{QStringLiteral("build"), QStringLiteral("vite build")},
                                          {QStringLiteral("dev"), QStringLiteral("vite")}}));
    const QString numeric =
        makeTree(parent, QStringLiteral("numeric"), {{"package.json", R"({"scripts": {"dev": 1}})"}});
    EXPECT_TRUE(SiteDiscovery::nodeScripts(numeric).empty());
    EXPECT_TRUE(SiteDiscovery::nodeScripts(parent.filePath(QStringLiteral("missing"))).empty());
}

} // namespace
} // namespace kiv
