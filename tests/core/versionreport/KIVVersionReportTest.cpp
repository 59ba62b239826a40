// The report's records: cleaning, argument check, order, text and JSON forms, the app's version.
#include "core/versionreport/KIVVersionReport.h"

#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using Component = KIVVersionReport::Component;

Component row(QString category, QString kind, QString name, std::optional<QString> version = std::nullopt)
{
    return Component{.category = std::move(category),
                     .kind = std::move(kind),
                     .name = std::move(name),
                     .version = std::move(version),
                     .source = QStringLiteral("managed")};
}

QStringList namesOf(const std::vector<Component> &components)
{
    QStringList names;
    for (const Component &component : components) {
        names << component.name;
    }
    return names;
}

KIVVersionReport report(std::vector<Component> components, QStringList warnings = {})
{
    return KIVVersionReport{.platform = QStringLiteral("linux"),
                            .architecture = QStringLiteral("x86_64"),
                            .kiv = {.version = QStringLiteral("1.2.0"), .build = QStringLiteral("42")},
                            .components = std::move(components),
                            .warnings = std::move(warnings)};
}

TEST(KIVVersionReport, CleansControlAndFormatCharactersAndCutsLongTexts)
{
    struct Case
    {
        const char *label;
        QString input;
        QString expected;
    };
    const Case cases[] = {
        {"tab", QStringLiteral("1.0\t2"), QStringLiteral("1.0 2")},
        {"terminal escape", QStringLiteral("8.4.1\x1b[2J"), QStringLiteral("8.4.1 [2J")},
        {"line break and delete", QStringLiteral("a\nb\x7f"), QStringLiteral("a b ")},
        {"format character", QStringLiteral("a\u200Eb"), QStringLiteral("a b")},
        {"plain", QStringLiteral("Laravel Reverb"), QStringLiteral("Laravel Reverb")},
        {"long", QString(300, u'x'), QString(240, u'x')},
        // 240 scalars, not 240 UTF-16 units: an emoji takes two units.
        {"long emoji", QString::fromUcs4(std::u32string(300, U'\U0001F600').c_str(), 300),
         QString::fromUcs4(std::u32string(240, U'\U0001F600').c_str(), 240)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(KIVVersionReport::clean(c.input), c.expected);
    }
}

TEST(KIVVersionReport, AcceptsOnlyTheVersionWordWithAnOptionalJsonFlag)
{
    struct Case
    {
        const char *label;
        QStringList arguments;
        std::optional<bool> json; ///< none: refused
    };
    const Case cases[] = {
        {"version", {"version"}, false},
        {"versions json", {"versions", "--json"}, true},
        {"version json", {"version", "--json"}, true},
        {"flag first", {"--json", "version"}, std::nullopt},
        {"extra word", {"version", "extra"}, std::nullopt},
        {"json without dashes", {"version", "json"}, std::nullopt},
        {"flag twice", {"version", "--json", "--json"}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.json) {
            EXPECT_EQ(KIVVersionReport::jsonRequested(c.arguments), *c.json);
        } else {
            try {
                KIVVersionReport::jsonRequested(c.arguments);
                ADD_FAILURE() << "accepted";
            } catch (const KIVError &error) {
                EXPECT_EQ(error.message(), QStringLiteral("Use kiv version [--json]."));
            }
        }
    }
}

TEST(KIVVersionReport, OrdersRowsByCategoryKindNewestVersionNameSourceDefaultAndIdentity)
{
    Component external = row("runtime", "php", "PHP", QStringLiteral("8.3.12"));
    external.source = QStringLiteral("external");
    Component plain = row("runtime", "php", "PHP", QStringLiteral("8.3.12"));
    plain.packageID = QStringLiteral("b");
    Component secondPackage = plain;
    secondPackage.packageID = QStringLiteral("a");
    secondPackage.name = QStringLiteral("PHP a");
    Component otherDefault = plain;
    otherDefault.name = QStringLiteral("PHP a");
    otherDefault.isDefault = true;
    otherDefault.packageID = QStringLiteral("z");

    std::vector<Component> components{
        row("mystery", "a", "Unknown category"),
        row("tool", "composer", "Composer"),
        row("service", "mysql", "db"),
        row("runtime", "php", "PHP without version"),
        external,
        plain,
        row("runtime", "php", "PHP 8.10", QStringLiteral("8.10.0")),
        row("runtime", "bun", "Bun", QStringLiteral("1.2.0")),
        row("service-engine", "redis", "Redis"),
        row("runtime", "Zend", "Upper case kind"),
        secondPackage,
        otherDefault,
    };
    KIVVersionReport::sortComponents(components);
    EXPECT_EQ(namesOf(components),
              (QStringList{"Upper case kind", "Bun", "PHP 8.10", "PHP", "PHP", "PHP a", "PHP a",
                           "PHP without version", "Redis", "db", "Composer", "Unknown category"}));
    // Among equal names: "external" before "managed"; then the default row; then by package.
    EXPECT_EQ(components[3].source, QStringLiteral("external"));
    EXPECT_EQ(components[5].packageID, QStringLiteral("z"));
    EXPECT_EQ(components[6].packageID, QStringLiteral("a"));
}

TEST(KIVVersionReport, RendersHeadingsNotesAndWarningsAsText)
{
    Component database = row("service", "mysql", "main\x1b[31m");
    database.isDefault = true;
    database.availability = QStringLiteral("missing");
    database.instance =
        KIVVersionReport::Instance{.id = QStringLiteral("ID"), .name = QStringLiteral("main"), .port = 3306};
    Component php = row("runtime", "php", "PHP", QStringLiteral("8.4.2"));
    php.source = QStringLiteral("external");
    const KIVVersionReport filled =
        report({php, database, row("tool", "composer", "Composer"), row("mystery", "x", "Hidden")},
               {QStringLiteral("Bun has an invalid installed receipt.\x1b]0;title\x07")});

    EXPECT_EQ(filled.text(),
              QStringLiteral("KIV 1.2.0 (build 42)\n"
                             "Linux \u00B7 x86_64\n"
                             "\n"
                             "Runtimes\n"
                             "  PHP  8.4.2  [external]\n"
                             "\n"
                             "Services\n"
                             "  main [31m  version unavailable  [managed, default, port 3306, missing]\n"
                             "\n"
                             "Tools\n"
                             "  Composer  version unavailable  [managed]\n"
                             "\n"
                             "Notes\n"
                             "  Bun has an invalid installed receipt. ]0;title "));

    KIVVersionReport empty = report({});
    empty.kiv = {.version = QStringLiteral("0.2.0")};
    EXPECT_EQ(empty.text(),
              QStringLiteral("KIV 0.2.0\nLinux \u00B7 x86_64\n\nNo installed components recorded."));
}

TEST(KIVVersionReport, WritesNullVersionsAndLeavesOutAbsentMembersInJson)
{
    Component php = row("runtime", "php", "PHP", QStringLiteral("8.4.2"));
    php.packageID = QStringLiteral("php-8.4.2/x");
    php.compatibilityLine = QStringLiteral("8.4");
    const KIVVersionReport original =
        report({php, row("tool", "composer", "Composer")}, {QStringLiteral("w")});
    const QByteArray json = original.json();

    EXPECT_TRUE(json.endsWith("}\n"));
    EXPECT_TRUE(json.contains("\"packageID\": \"php-8.4.2\\/x\"")) << json.toStdString();
    const nlohmann::json document = nlohmann::json::parse(json.toStdString());
    EXPECT_TRUE(document["components"][1]["version"].is_null());
    EXPECT_FALSE(document["components"][1].contains("packageID"));
    EXPECT_FALSE(document["components"][1].contains("instance"));
    EXPECT_EQ(document["kiv"], (nlohmann::json{{"build", "42"}, {"version", "1.2.0"}}));
    EXPECT_EQ(document.get<KIVVersionReport>(), original);

    nlohmann::json withoutSource = document;
    withoutSource["components"][0].erase("source");
    EXPECT_THROW(withoutSource.get<KIVVersionReport>(), nlohmann::json::exception);
}

/// An install prefix with the programs in "bin" and the app's description in "share/kiv".
class ApplicationVersion : public testing::Test
{
protected:
    QString program() const { return m_prefix.filePath(QStringLiteral("bin/kiv")); }
    void describe(const QByteArray &info) const
    {
        test::writeFile(m_prefix.filePath(QStringLiteral("share/kiv/app-info.json")), info);
    }
    void SetUp() override { test::writeFile(program(), "#!/bin/sh\n", 0755); }

    QTemporaryDir m_prefix;
};

TEST_F(ApplicationVersion, ReadsTheVersionOfAnAcceptedInstall)
{
    struct Case
    {
        const char *label;
        QByteArray info;
        KIVVersionReport::Application expected;
    };
    const QByteArray longVersion = "\"" + QByteArray(300, '7') + "\"";
    const Case cases[] = {
        {"this product",
         R"({"identifier":"com.qon.kiv","version":"1.4.0","build":"311"})",
         {.version = QStringLiteral("1.4.0"), .build = QStringLiteral("311")}},
        {"sibling product",
         R"({"identifier":"org.marlosrc.Marlo","version":"2.0.1"})",
         {.version = QStringLiteral("2.0.1")}},
        {"build is a number",
         R"({"identifier":"com.qon.kiv","version":"1.4.0","build":311})",
         {.version = QStringLiteral("1.4.0")}},
        {"tab in version",
         "{\"identifier\":\"com.qon.kiv\",\"version\":\"1.4\\t0\"}",
         {.version = QStringLiteral("1.4 0")}},
        {"long version",
         "{\"identifier\":\"com.qon.kiv\",\"version\":" + longVersion + "}",
         {.version = QString(240, u'7')}},
        {"foreign identifier",
         R"({"identifier":"com.example.other","version":"9.9.9"})",
         {.version = QStringLiteral("0.2.0")}},
        {"identifier not text",
         R"({"identifier":7,"version":"9.9.9"})",
         {.version = QStringLiteral("0.2.0")}},
        {"version missing", R"({"identifier":"com.qon.kiv"})", {.version = QStringLiteral("0.2.0")}},
        {"not an object", R"(["com.qon.kiv"])", {.version = QStringLiteral("0.2.0")}},
        {"not JSON", "identifier = com.qon.kiv", {.version = QStringLiteral("0.2.0")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        describe(c.info);
        EXPECT_EQ(KIVVersionReport::application(program()), c.expected);
    }
}

TEST_F(ApplicationVersion, FallsBackOutsideAnInstallAndForAnUntrustworthyDescription)
{
    const KIVVersionReport::Application fallback{.version = QStringLiteral("0.2.0")};
    EXPECT_EQ(KIVVersionReport::application(std::nullopt), fallback);

    describe(R"({"identifier":"com.qon.kiv","version":"1.4.0"})");
    test::writeFile(m_prefix.filePath(QStringLiteral("build/kiv")), "", 0755);
    EXPECT_EQ(KIVVersionReport::application(m_prefix.filePath(QStringLiteral("build/kiv"))), fallback);

    // A link to the program counts where the program really is.
    const QString link = m_prefix.filePath(QStringLiteral("elsewhere-kiv"));
    ASSERT_EQ(symlink(QFile::encodeName(program()).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_EQ(KIVVersionReport::application(link).version, QStringLiteral("1.4.0"));

    QByteArray padded = R"({"identifier":"com.qon.kiv","version":"1.4.0"})";
    padded += QByteArray(1'048'577 - padded.size(), ' ');
    describe(padded);
    EXPECT_EQ(KIVVersionReport::application(program()), fallback);

    const QString info = m_prefix.filePath(QStringLiteral("share/kiv/app-info.json"));
    test::writeFile(m_prefix.filePath(QStringLiteral("real.json")),
                    R"({"identifier":"com.qon.kiv","version":"1.4.0"})");
    QFile::remove(info);
    ASSERT_EQ(symlink("../../real.json", QFile::encodeName(info).constData()), 0);
    EXPECT_EQ(KIVVersionReport::application(program()), fallback);
}

} // namespace
} // namespace kiv
