#include "core/phpbuild/ExtensionParity.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "core/phpbuild/PHPReleaseRecipe.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString nativeChecksFailed =
    QStringLiteral("The additional PHP extensions did not pass their native API checks.\n");

PHPReleaseRecipe recipeWithRows(std::initializer_list<std::pair<const char *, const char *>> rows)
{
    PHPReleaseRecipe recipe;
    for (const auto &[name, version] : rows) {
        recipe.peclSources.push_back(
            {.name = QString::fromLatin1(name), .version = QString::fromLatin1(version)});
    }
    return recipe;
}

/// A recipe that builds every extension with the upstream releases of the PECL sources.
PHPReleaseRecipe everythingRecipe()
{
    return recipeWithRows({{"apcu", "5.1.28"},
                           {"redis", "6.3.0"},
                           {"igbinary", "3.2.17RC1"},
                           {"msgpack", "3.0.1"},
                           {"imagick", "3.8.1"},
                           {"mongodb", "2.5.4"},
                           {"zstd", "0.18.0"},
                           {"lz4", "0.7.1"},
                           {"imap", "1.0.3"},
                           {"sqlsrv", "5.13.3"},
                           {"pdo_sqlsrv", "5.13.3"}});
}

/// What Debian 12 can build: its own PECL releases, and no source of the zstd, lz4 and SQL
/// Server extensions.
PHPReleaseRecipe debianRecipe()
{
    PHPReleaseRecipe recipe = recipeWithRows({{"apcu", "5.1.22"},
                                              {"redis", "5.3.7"},
                                              {"igbinary", "3.2.13"},
                                              {"msgpack", "2.2.0RC2"},
                                              {"imagick", "3.7.0"},
                                              {"mongodb", "1.15.0"}});
    recipe.unbuildableBuiltInModules = {QStringLiteral("zstd"), QStringLiteral("lz4"),
                                        QStringLiteral("sqlsrv"), QStringLiteral("pdo_sqlsrv")};
    recipe.parityCheck = true;
    return recipe;
}

TEST(ExtensionParity, ScriptValuesFollowTheVersionAndTheRecipe)
{
    struct Case
    {
        const char *label;
        QString version;
        PHPReleaseRecipe recipe;
        ExtensionParity::ScriptValues values;
    };
    const Case cases[] = {
        {"stable, everything built",
         QStringLiteral("8.4.12"),
         everythingRecipe(),
         {.required =
              QStringLiteral("'dba','ffi','gettext','imagick','imap','ldap','lz4','mongodb','pdo_sqlsrv',"
                             "'readline','shmop','sqlsrv','sysvmsg','sysvsem','sysvshm','xsl','zstd'"),
          .unsupported = QString(),
          .versions = QStringLiteral("'imagick' => '3.8.1','mongodb' => '2.5.4','zstd' => '0.18.0',"
                                     "'lz4' => '0.7.1','sqlsrv' => '5.13.3','pdo_sqlsrv' => '5.13.3'"),
          .imapVersion = QStringLiteral("1.0.3")}},
        {"8.6 preview",
         QStringLiteral("8.6.0alpha1"),
         everythingRecipe(),
         {.required =
              QStringLiteral("'dba','ffi','gettext','ldap','lz4','mongodb','readline','shmop','sysvmsg',"
                             "'sysvsem','sysvshm','xsl','zstd'"),
          .unsupported =
              QStringLiteral("'apcu','igbinary','imagick','imap','msgpack','pdo_sqlsrv','redis','sqlsrv'"),
          .versions = QStringLiteral("'mongodb' => '2.5.4','zstd' => '0.18.0','lz4' => '0.7.1'"),
          .imapVersion = QStringLiteral("1.0.3")}},
        {"Debian's sources",
         QStringLiteral("8.2.32"),
         debianRecipe(),
         {.required =
              QStringLiteral("'dba','ffi','gettext','imagick','imap','ldap','mongodb','readline','shmop',"
                             "'sysvmsg','sysvsem','sysvshm','xsl'"),
          .unsupported = QString(),
          .versions = QStringLiteral("'imagick' => '3.7.0','mongodb' => '1.15.0'"),
          .imapVersion = QStringLiteral("1.0.3")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const ExtensionParity::ScriptValues values = ExtensionParity::scriptValues(c.version, c.recipe);
        EXPECT_EQ(values.required, c.values.required);
        EXPECT_EQ(values.unsupported, c.values.unsupported);
        EXPECT_EQ(values.versions, c.values.versions);
        EXPECT_EQ(values.imapVersion, c.values.imapVersion);

        const QString script = ExtensionParity::script(values);
        EXPECT_TRUE(script.contains(QStringLiteral("$required = [") + c.values.required + QLatin1Char(']')));
        EXPECT_TRUE(script.contains(QStringLiteral("foreach ([") + c.values.unsupported +
                                    QStringLiteral("] as $name)")));
        EXPECT_TRUE(script.contains(QStringLiteral("foreach ([") + c.values.versions +
                                    QStringLiteral("] as $name => $version)")));
        for (const char *placeholder : {"REQUIRED", "UNSUPPORTED", "VERSIONS", "IMAP_VERSION"}) {
            EXPECT_FALSE(script.contains(QLatin1String(placeholder))) << placeholder;
        }
    }
}

/// Debian's PHP 8.2 with Debian's extension packages loaded in front of the check's own
/// arguments, as a build with them built in would have them.
class DebianParityPHP : public testing::Test
{
protected:
    /// The modules in an order their dependencies allow.
    QStringList modules{
        QStringLiteral("ffi"),        QStringLiteral("gettext"),   QStringLiteral("readline"),
        QStringLiteral("shmop"),      QStringLiteral("sysvmsg"),   QStringLiteral("sysvsem"),
        QStringLiteral("sysvshm"),    QStringLiteral("dom"),       QStringLiteral("xsl"),
        QStringLiteral("ldap"),       QStringLiteral("imap"),      QStringLiteral("mongodb"),
        QStringLiteral("imagick"),    QStringLiteral("dba"),       QStringLiteral("pdo"),
        QStringLiteral("mysqlnd"),    QStringLiteral("pdo_mysql"), QStringLiteral("pdo_pgsql"),
        QStringLiteral("pdo_sqlite"),
    };

    QString wrapper(const QStringList &loaded, const QString &extraArguments = {})
    {
        QProcess probe;
        probe.start(QStringLiteral("/usr/bin/php8.2"),
                    {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("echo PHP_EXTENSION_DIR;")});
        EXPECT_TRUE(probe.waitForFinished(30'000));
        const QString extensions = QString::fromUtf8(probe.readAllStandardOutput());
        QString script = QStringLiteral("#!/bin/sh\nexec /usr/bin/php8.2");
        for (const QString &module : loaded) {
            const QString file = extensions + QLatin1Char('/') + module + QStringLiteral(".so");
            EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString() << ": run scripts/install-deps.sh";
            script += QStringLiteral(" -d extension=") + file;
        }
        script += extraArguments + QStringLiteral(" \"$@\"\n");
        const QString path = m_folder.filePath(QStringLiteral("php-%1").arg(++m_wrappers));
        test::writeFile(path, script.toUtf8(), 0755);
        return path;
    }

    static QString failure(const QString &php, const PHPReleaseRecipe &recipe)
    {
        try {
            syncWait(ExtensionParity::validateParity(php, QStringLiteral("8.2.32"), recipe, {}, {}));
        } catch (const KIVError &error) {
            return error.message();
        }
        return {};
    }

    QTemporaryDir m_folder;
    int m_wrappers = 0;
};

TEST_F(DebianParityPHP, PassesOnlyWhenEveryNativeCallAnswers)
{
    EXPECT_EQ(failure(wrapper(modules), debianRecipe()), QString());

    PHPReleaseRecipe claimsCodecs = debianRecipe();
    claimsCodecs.unbuildableBuiltInModules = {QStringLiteral("sqlsrv"), QStringLiteral("pdo_sqlsrv")};
    PHPReleaseRecipe otherMongo = debianRecipe();
    otherMongo.peclSources[5].version = QStringLiteral("1.14.0");
    struct Case
    {
        const char *label;
        QString without;
        PHPReleaseRecipe recipe;
        QString message;
    };
    const Case cases[] = {
        {"a required extension", QStringLiteral("xsl"), debianRecipe(),
         QStringLiteral("Missing extension xsl")},
        {"a PDO driver", QStringLiteral("pdo_pgsql"), debianRecipe(), QStringLiteral("Missing PDO pgsql")},
        {"a codec the recipe claims", QString(), claimsCodecs, QStringLiteral("Missing extension lz4")},
        {"another pinned version", QString(), otherMongo,
         QStringLiteral("Unexpected mongodb version: 1.15.0")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QStringList loaded = modules;
        loaded.removeAll(c.without);
        EXPECT_EQ(failure(wrapper(loaded), c.recipe), c.message);
    }
}

TEST_F(DebianParityPHP, FailsOnAnyOutputBesideTheMarker)
{
    const QString startupWarning =
        failure(wrapper(modules, QStringLiteral(" -d extension=/nonexistent/kiv.so")), debianRecipe());
    EXPECT_TRUE(startupWarning.startsWith(nativeChecksFailed)) << startupWarning.toStdString();
    EXPECT_TRUE(startupWarning.contains(QStringLiteral("Unable to load dynamic library")));
    EXPECT_TRUE(startupWarning.endsWith(ExtensionParity::marker));

    const QString warning = m_folder.filePath(QStringLiteral("warning-php"));
    test::writeFile(
        warning, "#!/bin/sh\nprintf 'KIV extension parity verified'\nprintf 'Deprecated: late' >&2\n", 0755);
    EXPECT_EQ(failure(warning, debianRecipe()),
              nativeChecksFailed + ExtensionParity::marker + QStringLiteral("Deprecated: late"));
}

} // namespace
} // namespace kiv
