#include "core/phpbuild/CompilerEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/SyncWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(CompilerEnvironment, EmptiesInheritedSearchPathsAndNamesSystemTools)
{
    const EnvironmentMap map = syncWait(CompilerEnvironment::make(QString(), {}));
    EXPECT_EQ(map.at(QStringLiteral("SDKROOT")), QStringLiteral("/"));
    for (const char *name : {"CPATH", "PKG_CONFIG_PATH", "PHPRC", "PHP_INI_SCAN_DIR", "LD_PRELOAD",
                             "LD_LIBRARY_PATH", "CPPFLAGS", "LDFLAGS", "LIBS", "MAKEFLAGS"}) {
        EXPECT_EQ(map.at(QString::fromLatin1(name)), QString()) << name;
    }
    const QStringList ownPaths{QStringLiteral("PATH"), QStringLiteral("SDKROOT"),
                               QStringLiteral("PKG_CONFIG_LIBDIR"), QStringLiteral("CONFIG_SITE")};
    for (const auto &[name, value] : map) {
        if (value.startsWith(QLatin1Char('/')) && !ownPaths.contains(name)) {
            EXPECT_TRUE(value.startsWith(QLatin1String("/usr/bin/"))) << name.toStdString();
        }
    }
    EXPECT_EQ(map.at(QStringLiteral("PKG_CONFIG")), QStringLiteral("/usr/bin/false"));
    EXPECT_EQ(map.at(QStringLiteral("AUTOCONF")), QStringLiteral("autoconf"))
        << "resolved through PATH when run";

    const EnvironmentMap cached =
        CompilerEnvironment::entries(QStringLiteral("/"), QStringLiteral("/usr/bin/ccache"));
    EXPECT_EQ(cached.at(QStringLiteral("CC")), QStringLiteral("/usr/bin/ccache /usr/bin/gcc"));
    EXPECT_EQ(cached.at(QStringLiteral("CPP")), QStringLiteral("/usr/bin/gcc -E"))
        << "preprocessing is never cached";
}

TEST(CompilerEnvironment, RefusesALauncherThatCannotRunWithItsOwnSentence)
{
    QTemporaryDir folder;
    const QString plain = folder.filePath(QStringLiteral("ccache"));
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const QString spaced = folder.filePath(QStringLiteral("my tools"));
    ASSERT_TRUE(QDir().mkpath(spaced));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/true"), spaced + QStringLiteral("/ccache")));
    for (const QString &launcher : {plain, folder.path(), folder.filePath(QStringLiteral("missing")),
                                    QStringLiteral("ccache"), spaced + QStringLiteral("/ccache")}) {
        SCOPED_TRACE(launcher.toStdString());
        EXPECT_EQ(test::failure([&] { syncWait(CompilerEnvironment::make(launcher, {})); }),
                  QStringLiteral("The compiler launcher ") + launcher +
                      QStringLiteral(" cannot be used: name an installed compiler cache by an absolute path "
                                     "without spaces, such as /usr/bin/ccache, or leave it unset."));
    }
}

} // namespace
} // namespace kiv
