#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/projects/ProjectManifest.h"
#include "core/sites/DocumentRootPolicy.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString fileMessage = u"A KIV project configuration must be a regular JSON file smaller than 64 KB."_s;
const QString contentsMessage =
    u"This project configuration is not a valid JSON object. The file was preserved."_s;
const QString decodingPrefix = u"Could not read kiv.json: check schemaVersion, name and field types. "_s;
const QString environmentMessage =
    u"Environment keys must use uppercase letters, numbers and underscores, with single-line values."_s;
const QString countsMessage =
    u"A project supports up to 16 uniquely named services and 128 environment variables."_s;
const QString nameMessage = u"Project name and group must use 1\u2013120 printable characters."_s;
const QString pinMessage =
    u"Use an exact, major, or minor PHP/Node version pin. Omit the field to use KIV's default."_s;
const QString rootMessage =
    u"Use a project-relative document root such as public or dist. Omit the field for automatic routing."_s;
const QString hiddenRootMessage = DocumentRootPolicy::refusal();
const QString scriptMessage =
    u"Use a PHP front-controller filename and a valid npm script name, not a shell command."_s;

/// A manifest text of `version` for the site "Blog" with further members (each with a leading comma).
std::string manifest(int version, const std::string &members = {})
{
    return R"({"schemaVersion": )" + std::to_string(version) + R"(, "name": "Blog")" + members + "}";
}

std::string literal(const std::string &text)
{
    return nlohmann::json(text).dump();
}

std::string services(int count, const std::string &id = {})
{
    std::string entries;
    for (int index = 0; index < count; ++index) {
        const std::string name = id.empty() ? "s" + std::to_string(index) : id;
        entries += std::string(index == 0 ? "" : ",") + R"({"id": ")" + name + R"(", "kind": "redis"})";
    }
    return R"(, "services": [)" + entries + "]";
}

std::string environment(int count)
{
    std::string entries;
    for (int index = 0; index < count; ++index) {
        entries += (index == 0 ? "\"K" : ",\"K") + std::to_string(index) + "\": \"v\"";
    }
    return R"(, "environment": {)" + entries + "}";
}

std::string variable(const std::string &key, const std::string &value)
{
    return R"(, "services": [{"id": "db", "kind": "mysql"}], "environment": {)" + literal(key) + ": " +
           literal(value) + "}";
}

class ProjectManifestFile : public testing::Test
{
protected:
    QString path(const QString &name = ProjectManifest::filename) const { return m_folder.filePath(name); }

    /// "ok" for a manifest that reads, else the refusal's sentence.
    QString outcome(const std::string &text)
    {
        test::writeFile(path(), QByteArray::fromStdString(text));
        try {
            ProjectManifest::read(path());
            return u"ok"_s;
        } catch (const KIVError &error) {
            return error.message();
        }
    }

    QTemporaryDir m_folder;
};

TEST_F(ProjectManifestFile, AcceptsAndRefusesByTheFormatsRules)
{
    const std::string letters120(120, 'a');
    const struct
    {
        const char *label;
        std::string text;
        QString expected;
    } cases[] = {
        {"smallest", manifest(1), u"ok"_s},
        {"top-level array", "[]", contentsMessage},
        {"empty file", "", contentsMessage},
        {"malformed", "{\"schemaVersion\": 1,", contentsMessage},
        // What a reviewer reads is what applies: nothing after the object, no key twice.
        {"bytes after a NUL", manifest(1) + std::string("\0{\"name\": \"Other\"}", 18), contentsMessage},
        {"a second object", manifest(1) + manifest(1), contentsMessage},
        {"a key twice", R"({"schemaVersion": 1, "name": "Blog", "name": "Other"})", contentsMessage},
        {"a nested key twice", manifest(2, R"(, "environment": {"A": "1", "A": "2"})"), contentsMessage},
        {"the same key in two objects",
         manifest(2, R"(, "services": [{"id": "a", "kind": "redis"}, {"id": "b", "kind": "redis"}])"),
         u"ok"_s},
        {"unsupported keys", manifest(1, R"(, "zeta": 1, "$schema": null)"),
         u"Unsupported project settings: $schema, zeta. kiv.json supports portable site settings and "
         u"explicit "
         "service and reviewed network declarations."_s},
        {"key in other case", R"({"schemaVersion": 1, "Name": "Blog"})",
         u"Unsupported project settings: Name. kiv.json supports portable site settings and explicit service "
         "and reviewed network declarations."_s},
        {"schema 4", manifest(4),
         u"kiv.json schema version 4 is not supported. This KIV build supports versions 1, 2 and 3."_s},
        {"schema 0 with a header", manifest(0, R"(, "responseHeaders": {"X-Frame-Options": "DENY"})"),
         u"Response headers and directory listings require kiv.json schemaVersion 2."_s},
        {"schema 1 with empty declarations",
         manifest(1, R"(, "services": [], "environment": {}, "directoryListing": false)"), u"ok"_s},
        {"schema 1 with a service", manifest(1, services(1)),
         u"Service provisioning requires kiv.json schemaVersion 2."_s},
        {"schema 2 with network", manifest(2, R"(, "network": {})"),
         u"Network preferences require kiv.json schemaVersion 3."_s},
        {"schema 3 with empty network", manifest(3, R"(, "network": {})"), u"ok"_s},
        {"network keys", manifest(3, R"(, "network": {"ssl": true, "host": "a.test"})"),
         u"Unsupported project network settings: host, ssl."_s},
        {"service keys", manifest(2, R"(, "services": [{"id": "db", "kind": "mysql", "Version": "8.4"}])"),
         u"Unknown service settings are not accepted. Service entries support id, kind, version, database "
         u"and "
         "autoStart."_s},
        {"16 services", manifest(2, services(16)), u"ok"_s},
        {"17 services", manifest(2, services(17)), countsMessage},
        {"two services with one id", manifest(2, services(2, "db")), countsMessage},
        {"128 variables", manifest(2, environment(128)), u"ok"_s},
        {"129 variables", manifest(2, environment(129)), countsMessage},
        {"variable", manifest(2, variable("APP_ENV", "local")), u"ok"_s},
        {"lower-case key", manifest(2, variable("app_env", "local")), environmentMessage},
        {"key with a digit first", manifest(2, variable("1APP", "local")), environmentMessage},
        {"key of 81 characters", manifest(2, variable("A" + std::string(80, 'B'), "x")), environmentMessage},
        {"value with a line break", manifest(2, variable("APP", "a\nb")), environmentMessage},
        {"value of 2,049 characters", manifest(2, variable("APP", std::string(2049, 'x'))),
         environmentMessage},
        {"value of 2,048 characters", manifest(2, variable("APP", std::string(2048, 'x'))), u"ok"_s},
        {"reference", manifest(2, variable("DB_HOST", "${services.db.host}")), u"ok"_s},
        {"reference to a fact not offered", manifest(2, variable("DB_KEY", "${services.db.apiKey}")),
         u"Environment variable DB_KEY references an unavailable service or connection field."_s},
        {"reference to no service", manifest(2, variable("DB_HOST", "${services.cache.host}")),
         u"Environment variable DB_HOST references an unavailable service or connection field."_s},
        {"incomplete reference", manifest(2, variable("DB", "${services.db}")),
         u"Environment variable DB must use a printable literal without shell expansion or a complete "
         "${services.id.field} placeholder."_s},
        {"dollar", manifest(2, variable("PASS", "pa$$")),
         u"Environment variable PASS must use a printable literal without shell expansion or a complete "
         "${services.id.field} placeholder."_s},
        {"apostrophe", manifest(2, variable("NAME", "it's")),
         u"Environment variable NAME must use a printable literal without shell expansion or a complete "
         "${services.id.field} placeholder."_s},
        {"blank name", R"({"schemaVersion": 1, "name": "   "})", nameMessage},
        {"name of 120", R"({"schemaVersion": 1, "name": ")" + letters120 + "\"}", u"ok"_s},
        {"name of 121", R"({"schemaVersion": 1, "name": "b)" + letters120 + "\"}", nameMessage},
        {"group with a tab", manifest(1, R"(, "group": "a\tb")"), nameMessage},
        {"missing name", R"({"schemaVersion": 1})", u"decoding"_s},
        {"schema version as text", R"({"schemaVersion": "1", "name": "Blog"})", u"decoding"_s},
        {"flag as text", manifest(1, R"(, "spaFallback": "yes")"), u"decoding"_s},
        {"kind in other case", manifest(2, R"(, "services": [{"id": "db", "kind": "MariaDB"}])"),
         u"decoding"_s},
        {"null defaults", manifest(1, R"(, "frontController": null, "nodeScript": null, "group": null)"),
         u"ok"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const QString result = outcome(c.text);
        if (c.expected == u"decoding"_s) {
            EXPECT_TRUE(result.startsWith(decodingPrefix) && result.size() > decodingPrefix.size())
                << result.toStdString();
        } else {
            EXPECT_EQ(result, c.expected);
        }
    }
}

TEST_F(ProjectManifestFile, ChecksPinsDocumentRootsAndScripts)
{
    const struct
    {
        const char *key;
        const char *value;
        QString expected;
    } cases[] = {
        {"phpVersion", "8", u"ok"_s},
        {"phpVersion", "8.4", u"ok"_s},
        {"phpVersion", "v8.3.12", u"ok"_s},
        {"phpVersion", "8.4.0-rc1", u"ok"_s},
        {"phpVersion", "8.5.0RC1", u"ok"_s},
        {"phpVersion", "latest", pinMessage},
        {"phpVersion", "8.x", pinMessage},
        {"phpVersion", "", pinMessage},
        {"nodeVersion", "22", u"ok"_s},
        {"nodeVersion", "v20.11.1", u"ok"_s},
        {"nodeVersion", "23.0.0+build.5", u"ok"_s},
        {"nodeVersion", "lts/iron", pinMessage},
        {"customDocumentRoot", "public", u"ok"_s},
        {"customDocumentRoot", "web/dist", u"ok"_s},
        {"customDocumentRoot", "/srv/www", rootMessage},
        {"customDocumentRoot", "public/", rootMessage},
        {"customDocumentRoot", "a//b", rootMessage},
        {"customDocumentRoot", "./public", rootMessage},
        {"customDocumentRoot", "../shared", rootMessage},
        {"customDocumentRoot", "~/site", rootMessage},
        {"customDocumentRoot", "C:web", rootMessage},
        {"customDocumentRoot", "web\\dist", rootMessage},
        {"customDocumentRoot", "", rootMessage},
        {"customDocumentRoot", ".git", hiddenRootMessage},
        {"customDocumentRoot", "node_modules/.bin", hiddenRootMessage},
        {"customDocumentRoot", "web.v2", u"ok"_s},
        {"frontController", "index.php", u"ok"_s},
        {"frontController", "app_dev.php", u"ok"_s},
        {"frontController", "Index.PHP", scriptMessage},
        {"frontController", "index.php5", scriptMessage},
        {"frontController", "public/index.php", scriptMessage},
        {"frontController", "index.php\n", scriptMessage},
        {"nodeScript", "dev", u"ok"_s},
        {"nodeScript", "dev:ssr", u"ok"_s},
        {"nodeScript", "build-watch", u"ok"_s},
        {"nodeScript", "dev server", scriptMessage},
        {"nodeScript", "dev&rm", scriptMessage},
        {"nodeScript", "-c", scriptMessage},
        {"nodeScript", "--help", scriptMessage},
        {"nodeScript", "build-", u"ok"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(outcome(manifest(1, ", \"" + std::string(c.key) + "\": " + literal(c.value))), c.expected);
    }
    SCOPED_TRACE("81-character script");
    EXPECT_EQ(outcome(manifest(1, R"(, "nodeScript": ")" + std::string(81, 'a') + "\"")), scriptMessage);
}

TEST_F(ProjectManifestFile, FindsTheManifestOfAFolder)
{
    const QString folder = m_folder.path();
    EXPECT_EQ(ProjectManifest::file(folder), path(u"kiv.json"_s));
    test::writeFile(path(u"marlo.json"_s), "{}");
    EXPECT_EQ(ProjectManifest::file(folder), path(u"marlo.json"_s));
    // A link counts as an entry, so the reader sees (and refuses) it rather than the older file.
    ASSERT_EQ(symlink("/nonexistent", QFile::encodeName(path()).constData()), 0);
    EXPECT_EQ(ProjectManifest::file(folder), path(u"kiv.json"_s));
}

TEST_F(ProjectManifestFile, ReadsOnlyARegularFileWithinTheLimit)
{
    // Padding inside the object keeps the text valid JSON at every size.
    const auto padded = [](std::size_t size) {
        std::string text = manifest(1);
        text.insert(1, size - text.size(), ' ');
        return text;
    };
    EXPECT_EQ(outcome(padded(65'536)), u"ok"_s);
    EXPECT_EQ(outcome(padded(65'537)), fileMessage);

    // A link to a good manifest is refused, not followed, and left in place.
    const QString real = path(u"real.json"_s);
    test::writeFile(real, QByteArray::fromStdString(manifest(1)));
    const QString link = path(u"link.json"_s);
    ASSERT_EQ(symlink(QFile::encodeName(real).constData(), QFile::encodeName(link).constData()), 0);
    const auto refusal = [](const QString &at) {
        try {
            ProjectManifest::read(at);
        } catch (const KIVError &error) {
            return error.message();
        }
        return u"read"_s;
    };
    EXPECT_EQ(refusal(link), fileMessage);
    EXPECT_TRUE(QFileInfo(link).isSymLink());

    const QString folder = path(u"folder.json"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_EQ(refusal(folder), fileMessage);

    // A FIFO is refused at once, without waiting for a writer.
    const QString fifo = path(u"fifo.json"_s);
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(refusal(fifo), fileMessage);

    EXPECT_EQ(refusal(QString()), u"Choose a local kiv.json file."_s);
    EXPECT_THROW(ProjectManifest::read(path(u"missing.json"_s)), std::system_error);
}

TEST_F(ProjectManifestFile, WritesSortedKeysAndOneFinalLineFeed)
{
    ProjectManifest version1;
    version1.name = u"Blog"_s;
    version1.customDocumentRoot = u"web/dist"_s;
    version1.write(path());
    const QByteArray expected1 = "{\n"
                                 "  \"customDocumentRoot\": \"web/dist\",\n"
                                 "  \"environment\": {},\n"
                                 "  \"frontController\": \"index.php\",\n"
                                 "  \"name\": \"Blog\",\n"
                                 "  \"nodeScript\": \"dev\",\n"
                                 "  \"schemaVersion\": 1,\n"
                                 "  \"services\": [],\n"
                                 "  \"spaFallback\": false\n"
                                 "}\n";
    QFile written(path());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), expected1);
    written.close();

    ProjectManifest version3 = version1;
    version3.schemaVersion = 3;
    version3.group = u"Clients"_s;
    version3.phpVersion = u"8.4"_s;
    version3.nodeVersion = u"22"_s;
    version3.responseHeaders = {{u"X-Frame-Options"_s, u"DENY"_s}};
    version3.services = {{u"db"_s, ServiceKind::mysql, u"8.4"_s, u"app"_s, true}};
    version3.environment = {{u"DB_HOST"_s, u"${services.db.host}"_s}};
    version3.network = ProjectNetworkConfiguration{.hostname = u"blog.test"_s, .httpPort = 8100};
    version3.write(path());
    const QByteArray text = [&] {
        QFile file(path());
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    // Every level sorted; every key appears in the order the file lists them.
    const char *order[] = {"customDocumentRoot",
                           "directoryListing",
                           "environment",
                           "DB_HOST",
                           "frontController",
                           "group",
                           "name",
                           "network",
                           "hostname",
                           "httpPort",
                           "nodeScript",
                           "nodeVersion",
                           "phpVersion",
                           "responseHeaders",
                           "schemaVersion",
                           "services",
                           "autoStart",
                           "database",
                           "id",
                           "kind",
                           "version",
                           "spaFallback"};
    qsizetype last = -1;
    for (const char *key : order) {
        const qsizetype at = text.indexOf(QByteArray("\"") + key + "\":");
        EXPECT_GT(at, last) << key;
        last = at;
    }
    EXPECT_TRUE(text.endsWith("}\n") && !text.endsWith("\n\n"));
    EXPECT_EQ(ProjectManifest::read(path()), version3);

    // An invalid manifest is refused before the disk is touched.
    ProjectManifest invalid = version1;
    invalid.responseHeaders = {{u"X-A"_s, u"1"_s}};
    EXPECT_THROW(invalid.write(path()), KIVError);
    EXPECT_EQ(ProjectManifest::read(path()), version3);
}

TEST_F(ProjectManifestFile, WritingReplacesOnlyAManifestFile)
{
    ProjectManifest manifest;
    manifest.name = u"Blog"_s;
    const QString target = path(u"elsewhere.txt"_s);
    test::writeFile(target, "not yours");
    const QString link = path(u"link.json"_s);
    ASSERT_EQ(symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    const QString folder = path(u"folder.json"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString fifo = path(u"fifo.json"_s);
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    for (const QString &at : {link, folder, fifo}) {
        SCOPED_TRACE(at.toStdString());
        try {
            manifest.write(at);
            ADD_FAILURE() << "written";
        } catch (const KIVError &error) {
            EXPECT_EQ(
                error.message(),
                u"Save the project configuration to a regular file. KIV does not replace folders, links or "
                "devices."_s);
        }
    }
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo(folder).isDir());
    QFile untouched(target);
    ASSERT_TRUE(untouched.open(QIODevice::ReadOnly));
    EXPECT_EQ(untouched.readAll(), QByteArray("not yours"));
    EXPECT_EQ(QDir(m_folder.path())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                  .size(),
              4)
        << "no temporary file is left behind";

    // A regular file is replaced in one step and keeps its permission bits.
    const QString existing = path();
    test::writeFile(existing, "old", 0640);
    manifest.write(existing);
    EXPECT_EQ(ProjectManifest::read(existing), manifest);
    struct stat status = {};
    ASSERT_EQ(stat(QFile::encodeName(existing).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

} // namespace
} // namespace kiv
