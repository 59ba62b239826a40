#include "core/sites/SiteDriverConfiguration.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

nlohmann::json validDocument()
{
    return {{"schemaVersion", 1}, {"name", "Shop"}, {"kind", "php"}, {"documentRoot", "public"}};
}

class SiteDriverConfigurationTest : public ::testing::Test
{
protected:
    void SetUp() override { QDir().mkpath(m_project.filePath(QStringLiteral("public"))); }

    QString project() const { return m_project.path(); }
    void writeDriver(const QByteArray &content, const QString &name = SiteDriverConfiguration::filename) const
    {
        test::writeFile(m_project.filePath(name), content);
    }
    void writeDriver(const nlohmann::json &document) const
    {
        writeDriver(QByteArray::fromStdString(document.dump()));
    }

    /// The refusal's sentence, or "accepted".
    QString outcome() const
    {
        try {
            SiteDriverConfiguration::read(project());
            return QStringLiteral("accepted");
        } catch (const KIVError &error) {
            return error.message();
        } catch (const std::exception &) {
            return QStringLiteral("platform or parser error");
        }
    }

    QTemporaryDir m_project;
};

TEST_F(SiteDriverConfigurationTest, ReadsAValidFileAsADriverAndAppliesIt)
{
    EXPECT_EQ(SiteDriverConfiguration::read(project()), std::nullopt);
    nlohmann::json document = validDocument();
    document["logs"] = {"storage/logs/laravel.log"};
    document["application"] = {{"Framework", "Custom"}, {"Note", ""}};
    document["spaFallback"] = true;
    writeDriver(document);
    const std::optional<SiteDriverConfiguration> configuration = SiteDriverConfiguration::read(project());
    ASSERT_TRUE(configuration.has_value());
    const SiteDriver driver = configuration->driver();
    EXPECT_EQ(driver.framework, SiteFramework::custom);
    EXPECT_EQ(driver.documentRoot, QStringLiteral("public"));
    EXPECT_EQ(driver.name, QStringLiteral("Shop"));
    EXPECT_TRUE(driver.spaFallback);
    EXPECT_EQ(driver.logPaths, QStringList{QStringLiteral("storage/logs/laravel.log")});

    document["documentRoot"] = ".";
    document["kind"] = "static";
    writeDriver(document);
    const SiteDriverConfiguration dot = *SiteDriverConfiguration::read(project());
    EXPECT_EQ(dot.driver().documentRoot, std::nullopt);
    Site site;
    site.kind = SiteKind::laravel;
    const Site applied = dot.applying(site);
    EXPECT_EQ(applied.customDocumentRoot, QStringLiteral("."));
    EXPECT_EQ(applied.kind, SiteKind::staticSite);
    EXPECT_TRUE(applied.spaFallback);
}

TEST_F(SiteDriverConfigurationTest, PrefersTheCurrentNameAndNamesItInErrors)
{
    writeDriver(QByteArray("[]"), SiteDriverConfiguration::legacyFilename);
    EXPECT_EQ(outcome(), QStringLiteral("kiv-driver.json must contain a JSON object smaller than 64 KB."));
    writeDriver(validDocument());
    EXPECT_EQ(outcome(), QStringLiteral("accepted"));
}

TEST_F(SiteDriverConfigurationTest, RefusesFilesBreakingARule)
{
    const QString traversal = QStringLiteral(
        "Custom driver paths must be relative to the project and cannot contain traversal components.");
    const QString missingFolder =
        QStringLiteral("The custom driver documentRoot must be an existing folder. Build "
                       "the project first if it contains generated output.");
    const QString nameRule = QStringLiteral("Give the custom driver a name of 1\u201380 characters.");
    const QString kindRule = QStringLiteral("A custom driver kind must be php or static.");
    const QString controllerRule =
        QStringLiteral("The custom driver frontController must be a PHP filename such as index.php.");
    const QString logsRule = QStringLiteral("A custom driver may declare up to 20 distinct log paths.");
    const QString applicationRule =
        QStringLiteral("Custom driver application information must contain at most 20 short text fields.");

    nlohmann::json twentyOneLogs = nlohmann::json::array();
    for (int index = 0; index < 21; ++index) {
        twentyOneLogs.push_back("logs/" + std::to_string(index) + ".log");
    }
    struct Case
    {
        const char *label;
        const char *key;
        nlohmann::json value; // null removes the key
        QString expected;
    };
    const Case cases[] = {
        {"unknown keys, sorted, before a missing key",
         "hooks",
         {{"post", "rm -rf"}},
         QStringLiteral("Unknown kiv-driver.json fields: build, hooks. Executable hooks are not supported.")},
        {"kind of another site kind", "kind", "laravel", kindRule},
        {"kind in upper case", "kind", "PHP", kindRule},
        {"schema 2", "schemaVersion", 2,
         QStringLiteral("This custom driver uses an unsupported schema version. KIV supports version 1.")},
        {"name of spaces", "name", "   ", nameRule},
        {"name of 81 characters", "name", std::string(81, 'n'), nameRule},
        {"name with a tab", "name", "Sh\top", nameRule},
        {"name of 80 with a leading space", "name", " " + std::string(79, 'n'), QStringLiteral("accepted")},
        {"controller with a folder", "frontController", "public/index.php", controllerRule},
        {"controller in upper case", "frontController", "index.PHP", controllerRule},
        {"controller with a second dot", "frontController", "index.dev.php", controllerRule},
        {"controller of letters and signs", "frontController", "app_dev-2.php", QStringLiteral("accepted")},
        {"absolute root", "documentRoot", "/etc", traversal},
        {"root starting with ..", "documentRoot", "../shared", traversal},
        {"root with an inner ..", "documentRoot", "public/../public", traversal},
        {"root with a colon", "documentRoot", "C:web", traversal},
        {"root with a backslash", "documentRoot", "web\\dist", traversal},
        {"root that is a file", "documentRoot", "composer.json", missingFolder},
        {"root not built yet", "documentRoot", "dist", missingFolder},
        {"21 log paths", "logs", twentyOneLogs, logsRule},
        {"equal log paths", "logs", {"a.log", "a.log"}, logsRule},
        {"log path not there yet", "logs", {"storage/new.log"}, QStringLiteral("accepted")},
        {"application key empty", "application", {{"", "x"}}, applicationRule},
        {"application key of 81", "application", {{std::string(81, 'k'), "x"}}, applicationRule},
        {"application value of 501", "application", {{"k", std::string(501, 'v')}}, applicationRule},
        {"application value empty", "application", {{"k", ""}}, QStringLiteral("accepted")},
        {"name of the wrong type", "name", 7,
         QStringLiteral("The key \u201cname\u201d holds a value of the wrong type.")},
    };
    test::writeFile(m_project.filePath(QStringLiteral("composer.json")), "{}");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        nlohmann::json document = validDocument();
        document[c.key] = c.value;
        if (QByteArray(c.label).startsWith("unknown keys")) {
            document["build"] = "npm run build";
            document.erase("name");
        }
        writeDriver(document);
        EXPECT_EQ(outcome(), c.expected);
    }
}

TEST_F(SiteDriverConfigurationTest, ReadsOnlyRegularFilesUpTo64KB)
{
    const QString regularFile = QStringLiteral("kiv-driver.json must be a regular file smaller than 64 KB.");
    QByteArray exact = QByteArray::fromStdString(validDocument().dump());
    exact.append(QByteArray(65'536 - exact.size(), ' '));
    writeDriver(exact);
    EXPECT_EQ(outcome(), QStringLiteral("accepted"));
    writeDriver(exact + ' ');
    EXPECT_EQ(outcome(), regularFile);

    writeDriver(QByteArray());
    EXPECT_EQ(outcome(), QStringLiteral("platform or parser error")) << "an empty file fails in the parser";

    const QString file = m_project.filePath(SiteDriverConfiguration::filename);
    QFile::remove(file);
    test::writeFile(m_project.filePath(QStringLiteral("elsewhere.json")),
                    QByteArray::fromStdString(validDocument().dump()));
    ASSERT_EQ(symlink("elsewhere.json", QFile::encodeName(file).constData()), 0);
    EXPECT_EQ(outcome(), regularFile);

    QFile::remove(file);
    QDir().mkpath(file);
    EXPECT_EQ(outcome(), regularFile);
}

TEST_F(SiteDriverConfigurationTest, RefusesADocumentRootLinkedOutOfTheProject)
{
    QTemporaryDir outside;
    ASSERT_EQ(symlink(QFile::encodeName(outside.path()).constData(),
                      QFile::encodeName(m_project.filePath(QStringLiteral("web"))).constData()),
              0);
    nlohmann::json document = validDocument();
    document["documentRoot"] = "web";
    writeDriver(document);
    EXPECT_EQ(outcome(), QStringLiteral("A custom driver path points outside its project."));
}

} // namespace
} // namespace kiv
