#include "core/phpbuild/ExtensionSources.h"

#include <system_error>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

QString failure(const std::function<void()> &step)
{
    try {
        step();
    } catch (const KIVError &error) {
        return error.message();
    } catch (const std::system_error &error) {
        return QStringLiteral("system error ") + QString::number(error.code().value());
    }
    return {};
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Every entry below `folder` as "path" for a file, "path/" for a folder and "path -> target"
/// for a link, sorted.
QStringList treeOf(const QString &folder)
{
    QStringList entries;
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QFileInfo info = walk.fileInfo();
        const QString relative = path.mid(folder.size() + 1);
        if (info.isSymLink()) {
            entries << relative + QStringLiteral(" -> ") + info.symLinkTarget().section(QLatin1Char('/'), -1);
        } else {
            entries << (info.isDir() ? relative + QLatin1Char('/') : relative);
        }
    }
    entries.sort();
    return entries;
}

void link(const QString &target, const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(QFile::link(target, path)) << path.toStdString();
}

TEST(ExtensionSources, PlacesAPECLTreeOnlyWherePHPHasNoExtensionOfItsOwn)
{
    const QString phpOwn = QStringLiteral(
        "PHP already contains the redis extension. Review its source before replacing it with PECL.");
    const QString differs = QStringLiteral(
        "PHP and PECL contain different files at same.phpt. Review the extension source merge.");
    const QString linked = QStringLiteral("An extension source test path contains a symbolic link.");
    struct Case
    {
        const char *label;
        std::function<void(const QString &php)> prepare; ///< shapes `ext/redis` of the PHP tree
        QString message;                                 ///< empty: placed
        QStringList after;                               ///< `ext/redis` afterwards, when placed
    };
    const QStringList whole{QStringLiteral(".gitignore"),
                            QStringLiteral("config.m4"),
                            QStringLiteral("redis.c"),
                            QStringLiteral("tests/"),
                            QStringLiteral("tests/extra.phpt"),
                            QStringLiteral("tests/same.phpt"),
                            QStringLiteral("tests/via -> same.phpt")};
    const Case cases[] = {
        {"missing: copied whole, hidden files and links included", [](const QString &) {}, {}, whole},
        {"only tests: merged, identical files left, PHP's own kept",
         [](const QString &php) {
             test::writeFile(php + QStringLiteral("/tests/same.phpt"), "same");
             test::writeFile(php + QStringLiteral("/tests/php-only.phpt"), "php");
         },
         {},
         whole + QStringList{QStringLiteral("tests/php-only.phpt")}},
        {"only an empty tests folder",
         [](const QString &php) { QDir().mkpath(php + QStringLiteral("/tests")); },
         {},
         whole},
        {"tests and a hidden file",
         [](const QString &php) {
             QDir().mkpath(php + QStringLiteral("/tests"));
             test::writeFile(php + QStringLiteral("/.DS_Store"), "x");
         },
         phpOwn},
        {"PHP's own extension",
         [](const QString &php) { test::writeFile(php + QStringLiteral("/config.m4"), "x"); }, phpOwn},
        {"an empty folder", [](const QString &php) { QDir().mkpath(php); }, phpOwn},
        {"a link to a tests-only folder",
         [](const QString &php) {
             const QString real = QFileInfo(php).path() + QStringLiteral("/real");
             QDir().mkpath(real + QStringLiteral("/tests"));
             link(real, php);
         },
         phpOwn},
        {"other bytes in the same test",
         [](const QString &php) { test::writeFile(php + QStringLiteral("/tests/same.phpt"), "other"); },
         differs},
        {"a folder where PECL has a file",
         [](const QString &php) { QDir().mkpath(php + QStringLiteral("/tests/same.phpt")); }, differs},
        {"a link where PECL has a file",
         [](const QString &php) {
             test::writeFile(php + QStringLiteral("/tests/target"), "same");
             link(QStringLiteral("target"), php + QStringLiteral("/tests/same.phpt"));
         },
         linked},
        {"a file where PECL has a link",
         [](const QString &php) { test::writeFile(php + QStringLiteral("/tests/via"), "same"); }, linked},
        {"a file at the destination", [](const QString &php) { test::writeFile(php, "x"); },
         QStringLiteral("system error 20")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir work;
        const QString pecl = work.filePath(QStringLiteral("sources/redis/redis-5.3.7"));
        test::writeFile(pecl + QStringLiteral("/config.m4"), "PHP_ARG_ENABLE(redis)");
        test::writeFile(pecl + QStringLiteral("/redis.c"), "int redis;");
        test::writeFile(pecl + QStringLiteral("/.gitignore"), "*.o");
        test::writeFile(pecl + QStringLiteral("/tests/same.phpt"), "same");
        test::writeFile(pecl + QStringLiteral("/tests/extra.phpt"), "extra");
        link(QStringLiteral("same.phpt"), pecl + QStringLiteral("/tests/via"));
        const QString php = work.filePath(QStringLiteral("php/ext/redis"));
        QDir().mkpath(QFileInfo(php).path());
        c.prepare(php);

        EXPECT_EQ(failure([&] { ExtensionSources::installExtensionSources(pecl, php); }), c.message);
        if (c.message.isEmpty()) {
            QStringList after = c.after;
            after.sort();
            EXPECT_EQ(treeOf(php).join(u'\n'), after.join(u'\n'));
            EXPECT_EQ(read(php + QStringLiteral("/tests/extra.phpt")), "extra");
        }
    }
}

TEST(ExtensionSources, CopiesRegularNoticeFilesByNameKeepingTheirPaths)
{
    struct Name
    {
        const char *name;
        bool notice;
    };
    const Name names[] = {
        {"LICENSE", true},
        {"license.txt", true},
        {"Licence", true},
        {"Copying.LIB", true},
        {"NOTICE.md", true},
        {"COPYRIGHT", true},
        {"copyright", true},
        {"third-party-licenses.md", true},
        {"COPYRIGHT.txt", false},
        {"AUTHORS", false},
        {".LICENSE", false},
        {"MY-LICENSE", false},
        {"THIRD-PARTY-LICENSES", false},
    };
    for (const Name &n : names) {
        EXPECT_EQ(ExtensionSources::isNoticeName(QString::fromLatin1(n.name)), n.notice) << n.name;
    }

    QTemporaryDir work;
    const QString tree = work.filePath(QStringLiteral("php-8.2.32"));
    test::writeFile(tree + QStringLiteral("/LICENSE"), "php");
    test::writeFile(tree + QStringLiteral("/ext/foo/COPYING.txt"), "foo");
    test::writeFile(tree + QStringLiteral("/docs/license.md"), "docs");
    test::writeFile(tree + QStringLiteral("/COPYRIGHT.txt"), "not by name");
    test::writeFile(tree + QStringLiteral("/.hidden/NOTICE"), "hidden");
    QDir().mkpath(tree + QStringLiteral("/LICENSES"));
    link(QStringLiteral("LICENSE"), tree + QStringLiteral("/NOTICE"));
    // Reached through a link, the paths are still relative to the real tree.
    link(tree, work.filePath(QStringLiteral("current")));

    const QString to = work.filePath(QStringLiteral("licenses/PHP"));
    ExtensionSources::copyNotices(work.filePath(QStringLiteral("current")), to);
    EXPECT_EQ(
        treeOf(to).join(u'\n'),
        (QStringList{QStringLiteral(".hidden/"), QStringLiteral(".hidden/NOTICE"), QStringLiteral("LICENSE"),
                     QStringLiteral("docs/"), QStringLiteral("docs/license.md"), QStringLiteral("ext/"),
                     QStringLiteral("ext/foo/"), QStringLiteral("ext/foo/COPYING.txt")})
            .join(u'\n'));
    EXPECT_EQ(read(to + QStringLiteral("/ext/foo/COPYING.txt")), "foo");
    EXPECT_EQ(QFile(to + QStringLiteral("/ext/foo")).permissions() &
                  (QFileDevice::ReadOther | QFileDevice::ReadGroup | QFileDevice::ExeOther),
              0)
        << "created folders are owner-only";

    // Copying again meets the earlier copies: nothing is overwritten.
    EXPECT_EQ(failure([&] { ExtensionSources::copyNotices(tree, to); }), QStringLiteral("system error 17"));

    const QString empty = work.filePath(QStringLiteral("licenses/missing"));
    EXPECT_EQ(failure([&] { ExtensionSources::copyNotices(work.filePath(QStringLiteral("absent")), empty); }),
              QString());
    EXPECT_TRUE(QFileInfo(empty).isDir());
    EXPECT_TRUE(QDir(empty).isEmpty());
}

} // namespace
} // namespace kiv
