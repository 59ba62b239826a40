#include "core/php/PHPManagedExtension.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/php/PHPConfigurationProfile.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

const QString prefix = QStringLiteral("; KIV manages this extension separately: ");
const QString modules = QStringLiteral("/usr/lib/php/20220829");

TEST(PHPManagedExtension, TakesOverExtensionLines)
{
    const QString text = QStringLiteral("[PHP]\r\n"
                                        "extension=intl\r\n"
                                        "  ZEND_EXTENSION = \"/opt/x/XDebug.so\" ; debugger\n"
                                        ";extension=gd\n"
                                        "extension_dir = \"/opt\"\n"
                                        "extension='/opt/a b/redis.so' # cache\n"
                                        "extension=intl\n");
    const PHPManagedExtension::Extraction result = PHPManagedExtension::extract(text, modules);

    const QStringList lines = result.text.split(u'\n');
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines[0], QStringLiteral("[PHP]\r"));
    EXPECT_EQ(lines[1], prefix + QStringLiteral("extension=intl\r")); // keeps its carriage return
    EXPECT_TRUE(lines[2].startsWith(prefix));
    EXPECT_EQ(lines[3], QStringLiteral(";extension=gd"));
    EXPECT_EQ(lines[4], QStringLiteral("extension_dir = \"/opt\""));
    EXPECT_TRUE(lines[5].startsWith(prefix));
    EXPECT_EQ(lines[7], QString());

    ASSERT_EQ(result.extensions.size(), 4u);
    const PHPManagedExtension &intl = result.extensions[0];
    EXPECT_EQ(intl.path, modules + QStringLiteral("/intl.so"));
    EXPECT_EQ(intl.name, QStringLiteral("intl"));
    EXPECT_FALSE(intl.zend);
    EXPECT_TRUE(intl.enabled);
    EXPECT_EQ(intl.id, QString::fromLatin1(Sha256::digest(intl.path.toUtf8()).left(12).toHex()));

    const PHPManagedExtension &xdebug = result.extensions[1];
    EXPECT_EQ(xdebug.path, QStringLiteral("/opt/x/XDebug.so"));
    EXPECT_EQ(xdebug.name, QStringLiteral("xdebug"));
    EXPECT_TRUE(xdebug.zend);
    EXPECT_FALSE(xdebug.enabled); // set up per site, never for every request

    EXPECT_EQ(result.extensions[2].path, QStringLiteral("/opt/a b/redis.so"));
    EXPECT_EQ(result.extensions[3].id, intl.id); // the same module twice: two records, one id
}

// The load lines are read by hand; they must be the lines this pattern, which the reading
// replaces, matched, with the same directive and value.
TEST(PHPManagedExtension, ReadsTheLoadLinesItsPatternMatched)
{
    const QRegularExpression pattern(
        QStringLiteral(
            R"re(^\s*(zend_extension|extension)\s*=\s*(?:"([^"]+)"|'([^']+)'|([^;#\s]+))\s*(?:[;#].*)?$)re"),
        QRegularExpression::CaseInsensitiveOption);
    const char *lines[] = {
        "extension=intl",
        "  Extension =  intl  ",
        "\tzend_extension=\"/opt/x.so\" ; comment",
        "zend_extension = '/opt/a b/x.so'#c",
        "extension=\"/opt/a b/x.so\"",
        "extension=\"/opt/x.so\"y",
        "extension=\"\"",
        "extension=''",
        "extension='a\"b'",
        "extension=\"a'b\" ;",
        "extension=\"unclosed",
        "extension=a b",
        "extension=a;b",
        "extension=a#b",
        "extension=",
        "extension= ;x",
        "extension",
        "extensions=intl",
        "extension_dir=/opt",
        ";extension=gd",
        "EXTENSION=GD.SO",
        "zend_extension\v=\fopcache\r",
        "extension=a\u00a0",
        "extension=$ext",
        "extension=\"${HOME}/x.so\"",
        "extension = \"a\" \"b\"",
        "extension = x.so ; \"quoted\"",
    };
    for (const char *text : lines) {
        SCOPED_TRACE(text);
        const QString line = QString::fromUtf8(text);
        const QRegularExpressionMatch match = pattern.match(line);
        QString value;
        for (int group = 2; group <= 4 && value.isNull(); ++group) {
            if (match.capturedStart(group) >= 0) {
                value = match.captured(group);
            }
        }
        if (match.hasMatch() && (value.contains(u'"') || value.contains(u'$'))) {
            EXPECT_THROW(PHPManagedExtension::extract(line, modules), KIVError);
            continue;
        }
        const PHPManagedExtension::Extraction result = PHPManagedExtension::extract(line, modules);
        if (!match.hasMatch()) {
            EXPECT_TRUE(result.extensions.empty());
            EXPECT_EQ(result.text, line);
            continue;
        }
        ASSERT_EQ(result.extensions.size(), 1U);
        const QString file = value.endsWith(QLatin1String(".so")) ? value : value + QStringLiteral(".so");
        EXPECT_EQ(result.extensions[0].path, file.startsWith(u'/') ? file : modules + u'/' + file);
        EXPECT_EQ(result.extensions[0].zend, match.captured(1).toLower() == QLatin1String("zend_extension"));
    }
}

TEST(PHPManagedExtension, RefusesDynamicPathsAndDisablesForeignModules)
{
    EXPECT_THROW(PHPManagedExtension::extract(QStringLiteral("extension=${HOME}/x.so\n"), modules), KIVError);
    EXPECT_THROW(PHPManagedExtension::extract(QStringLiteral("extension=$ext\n"), modules), KIVError);

    QTemporaryDir folder;
    const QString foreign = folder.filePath(QStringLiteral("RURU.app/ext/redis.so"));
    test::writeFile(foreign, "");
    const QString link = folder.filePath(QStringLiteral("redis.so"));
    ASSERT_TRUE(QFile::link(foreign, link));
    const auto result = PHPManagedExtension::extract(QStringLiteral("extension=") + link, modules);
    ASSERT_EQ(result.extensions.size(), 1u);
    EXPECT_FALSE(result.extensions[0].enabled);
    EXPECT_TRUE(PHPManagedExtension::isIndependent(QStringLiteral("/does/not/exist/redis.so")));
}

TEST(PHPManagedExtension, WritesItsTwoLineFile)
{
    QTemporaryDir folder;
    const PHPConfigurationProfile profile{.directory = folder.path()};
    QDir().mkpath(profile.extensionsDirectory());
    PHPManagedExtension extension{.id = QStringLiteral("000-abc"),
                                  .name = QStringLiteral("xdebug"),
                                  .path = QStringLiteral("/m/xdebug.so"),
                                  .zend = true,
                                  .enabled = false};
    const QString file = profile.extensionsDirectory() + QStringLiteral("/000-abc.ini");

    extension.writeConfiguration(profile);
    QFile disabled(file);
    ASSERT_TRUE(disabled.open(QIODevice::ReadOnly));
    EXPECT_EQ(disabled.readAll(), QByteArray("; Managed by KIV.\n; zend_extension=\"/m/xdebug.so\"\n"));

    extension.enabled = true;
    extension.writeConfiguration(profile);
    QFile enabled(file);
    ASSERT_TRUE(enabled.open(QIODevice::ReadOnly));
    EXPECT_EQ(enabled.readAll(), QByteArray("; Managed by KIV.\nzend_extension=\"/m/xdebug.so\"\n"));
}

} // namespace
} // namespace kiv
