#include "core/foundation/CrashLeftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QString upperUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString lowerUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

/// Sets the time an entry last changed, without following a link.
void backdate(const QString &path, const QDateTime &when)
{
    const timespec times[2] = {{when.toSecsSinceEpoch(), 0}, {when.toSecsSinceEpoch(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path.toStdString();
}

// The leftovers' names are told by hand; they must be the names these patterns, which the
// reading replaces, matched.
TEST(CrashLeftovers, TellsTheNamesItsPatternsMatched)
{
    const QRegularExpression staging(
        u"\\A\\.download-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\z"_s);
    const QRegularExpression temporary(
        u"\\A\\.(.+)\\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.tmp\\z"_s);
    const QString lower = u"0123abcd-ef01-2345-6789-abcdef012345"_s;
    const QString upper = lower.toUpper();
    const QString names[] = {
        u".download-"_s + upper,
        u".download-"_s + lower,
        u".download-"_s + upper + u"x"_s,
        u".download-"_s + upper.mid(1),
        u".download-"_s,
        u"download-"_s + upper,
        u".download-"_s + QString(upper).replace(8, 1, u"_"_s),
        u".download-"_s + QString(upper).replace(0, 1, u"G"_s),
        u".a."_s + lower + u".tmp"_s,
        u".sites.json."_s + lower + u".tmp"_s,
        u".."_s + lower + u".tmp"_s,
        u"."_s + lower + u".tmp"_s,
        u".a."_s + upper + u".tmp"_s,
        u".a."_s + lower + u".tmpx"_s,
        u"a.a."_s + lower + u".tmp"_s,
        u".a\nb."_s + lower + u".tmp"_s,
        u".a\rb."_s + lower + u".tmp"_s,
        u".a-"_s + lower + u".tmp"_s,
        u".a."_s + lower.left(35) + u"g.tmp"_s,
        u".a."_s + lower + u".tmp\n"_s,
        u".."_s + lower + u"."_s + lower + u".tmp"_s,
        u""_s,
    };
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(CrashLeftovers::isStagingName(name, u".download-"_s), staging.match(name).hasMatch());
        EXPECT_EQ(CrashLeftovers::isTemporaryName(name), temporary.match(name).hasMatch());
    }
}

TEST(CrashLeftovers, SweepsOnlyKIVsOwnNamesInKIVsOwnFolders)
{
    QTemporaryDir folder;
    const DataRoot root(folder.filePath(u"root"_s));
    QTemporaryDir outside;
    test::writeFile(outside.filePath(u"kept"_s), "outside");
    const QString service = root.services() + u'/' + upperUuid();
    test::writeFile(service + u"/service.conf"_s, "port 6379\n");
    ASSERT_TRUE(QDir().mkpath(root.serviceRuntimes() + u"/mariaDB"_s));
    // A creation's site keeps a temporary folder named after the creation's working folder.
    const QString cutShort = upperUuid();
    const QString finished = upperUuid();
    const QString linkedSiteFolder = upperUuid();
    const QString linkedWorking = upperUuid();
    const QString othersSiteFolder = upperUuid();
    const auto siteTemporary = [&root](const QString &id) { return root.file(u"cache/phpmyadmin/"_s + id); };
    const auto working = [&root](const QString &id) { return root.file(u"cache/.creation-"_s + id); };

    enum class Entry
    {
        file,
        folder,
        link,
        othersFolder ///< a folder another user owns (made only as root)
    };
    struct Case
    {
        const char *label;
        QString path;
        Entry entry;
        bool swept;
    };
    const Case cases[] = {
        {"registry temporary", root.file(u".sites.json."_s + lowerUuid() + u".tmp"_s), Entry::file, true},
        {"cache temporary", root.file(u"cache/.program-checks.json."_s + lowerUuid() + u".tmp"_s),
         Entry::file, true},
        {"service temporary", service + u"/.service.conf."_s + lowerUuid() + u".tmp"_s, Entry::file, true},
        {"site temporary", root.siteFolder(QUuid::createUuid()) + u"/.Caddyfile."_s + lowerUuid() + u".tmp"_s,
         Entry::file, true},
        {"routing temporary", root.routing() + u"/.gateway.json."_s + lowerUuid() + u".tmp"_s, Entry::file,
         true},
        {"project record temporary",
         root.projectFolder(QUuid::createUuid()) + u"/.service-bindings.json."_s + lowerUuid() + u".tmp"_s,
         Entry::file, true},
        {"terminal temporary", root.terminal() + u"/.mysql."_s + lowerUuid() + u".tmp"_s, Entry::file, true},
        {"authority temporary", root.certificateAuthority() + u"/.rootCA.pem."_s + lowerUuid() + u".tmp"_s,
         Entry::file, true},
        {"site folder not a UUID", root.file(u"sites/blog/.Caddyfile."_s + lowerUuid() + u".tmp"_s),
         Entry::file, false},
        {"lower-case site folder",
         root.file(u"sites/"_s + lowerUuid() + u"/.Caddyfile."_s + lowerUuid() + u".tmp"_s), Entry::file,
         false},
        {"below a site folder",
         root.siteFolder(QUuid::createUuid()) + u"/proxy/.index.html."_s + lowerUuid() + u".tmp"_s,
         Entry::file, false},
        {"routing link temporary", root.routing() + u"/.key.pem."_s + lowerUuid() + u".tmp"_s, Entry::link,
         false},
        {"PHP download", root.phpPackageCache() + u"/.download-"_s + upperUuid(), Entry::folder, true},
        {"PHP file import", root.phpPackageCache() + u"/.local-"_s + upperUuid(), Entry::folder, true},
        {"PHP runtime copy", root.runtimeFamily(u"php"_s) + u"/.download-"_s + upperUuid(), Entry::folder,
         true},
        {"Bun", root.runtimeFamily(u"bun"_s) + u"/.download-"_s + upperUuid(), Entry::folder, true},
        {"Node.js", root.runtimeFamily(u"node"_s) + u"/.download-"_s + upperUuid(), Entry::folder, true},
        {"engine", root.serviceRuntimes() + u"/mariaDB/.download-"_s + upperUuid(), Entry::folder, true},
        {"authority being made", root.file(u"certificates/.authority-"_s + upperUuid()), Entry::folder, true},
        {"authority-named link", root.file(u"certificates/.authority-"_s + upperUuid()), Entry::link, false},
        {"authority-named file", root.file(u"certificates/.authority-"_s + upperUuid()), Entry::file, false},
        {"creator's working folder", root.file(u"cache/.creation-"_s + upperUuid()), Entry::folder, true},
        {"creator's working link", root.file(u"cache/.creation-"_s + upperUuid()), Entry::link, false},
        {"cut-short creation's working folder", working(cutShort), Entry::folder, true},
        {"its site's temporary folder", siteTemporary(cutShort), Entry::folder, true},
        {"a placed site's temporary folder", siteTemporary(finished), Entry::folder, false},
        {"working folder beside a site temporary link", working(linkedSiteFolder), Entry::folder, true},
        {"site temporary link", siteTemporary(linkedSiteFolder), Entry::link, false},
        {"working link", working(linkedWorking), Entry::link, false},
        {"site temporary folder beside a working link", siteTemporary(linkedWorking), Entry::folder, false},
        {"working folder beside another user's site temporary folder", working(othersSiteFolder),
         Entry::folder, true},
        {"another user's site temporary folder", siteTemporary(othersSiteFolder), Entry::othersFolder, false},
        {"no UUID", root.file(u".sites.json.tmp"_s), Entry::file, false},
        {"upper-case temporary", root.file(u".sites.json."_s + upperUuid() + u".tmp"_s), Entry::file, false},
        {"not hidden", root.file(u"sites.json."_s + lowerUuid() + u".tmp"_s), Entry::file, false},
        {"longer", root.file(u".sites.json."_s + lowerUuid() + u".tmp.bak"_s), Entry::file, false},
        {"temporary folder", root.file(u".sites.json."_s + lowerUuid() + u".tmp"_s), Entry::folder, false},
        {"temporary link", root.file(u".inspector.json."_s + lowerUuid() + u".tmp"_s), Entry::link, false},
        {"lower-case staging", root.runtimeFamily(u"php"_s) + u"/.download-"_s + lowerUuid(), Entry::folder,
         false},
        {"staging suffix", root.runtimeFamily(u"php"_s) + u"/.download-"_s + upperUuid() + u"x"_s,
         Entry::folder, false},
        {"staging without dot", root.runtimeFamily(u"php"_s) + u"/download-"_s + upperUuid(), Entry::folder,
         false},
        {"other prefix there", root.runtimeFamily(u"php"_s) + u"/.local-"_s + upperUuid(), Entry::folder,
         false},
        {"staging file", root.runtimeFamily(u"bun"_s) + u"/.download-"_s + upperUuid(), Entry::file, false},
        {"staging link", root.runtimeFamily(u"node"_s) + u"/.download-"_s + upperUuid(), Entry::link, false},
        {"another folder", root.file(u"runtimes/.download-"_s) + upperUuid(), Entry::folder, false},
        {"a project's file", root.file(u"projects/blog/.env."_s + lowerUuid() + u".tmp"_s), Entry::file,
         false},
    };
    const QDateTime launch = QDateTime::currentDateTimeUtc();
    for (const Case &c : cases) {
        if (c.entry == Entry::othersFolder && !test::isRoot()) {
            continue;
        }
        ASSERT_TRUE(QDir().mkpath(QFileInfo(c.path).path())) << c.label;
        if (c.entry == Entry::file) {
            test::writeFile(c.path, "half");
        } else if (c.entry == Entry::folder || c.entry == Entry::othersFolder) {
            test::writeFile(c.path + u"/part"_s, "half");
            ASSERT_TRUE(QFile::link(outside.path(), c.path + u"/linked"_s)) << c.label;
        } else {
            ASSERT_TRUE(QFile::link(outside.path(), c.path)) << c.label;
        }
        if (c.entry == Entry::othersFolder) {
            ASSERT_EQ(::lchown(QFile::encodeName(c.path).constData(), 65534, 65534), 0) << c.label;
        }
        backdate(c.path, launch.addSecs(-60));
    }
    // The same names where the way there is a link, and one this launch is still writing.
    QTemporaryDir linkedRuntimes;
    const QString throughLink = linkedRuntimes.filePath(u".download-"_s + upperUuid());
    test::writeFile(throughLink + u"/part"_s, "half");
    backdate(throughLink, launch.addSecs(-60));
    ASSERT_TRUE(QFile::link(linkedRuntimes.path(), root.serviceRuntimes() + u"/redis"_s));
    const QString writing = root.file(u".services.json."_s + lowerUuid() + u".tmp"_s);
    test::writeFile(writing, "now");

    CrashLeftovers::sweep(root, launch);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.entry == Entry::othersFolder && !test::isRoot()) {
            continue;
        }
        EXPECT_EQ(QFileInfo(c.path).isSymLink() || QFileInfo::exists(c.path), !c.swept);
    }
    EXPECT_TRUE(QFileInfo::exists(throughLink + u"/part"_s)) << "a link on the way is not followed";
    EXPECT_TRUE(QFileInfo::exists(writing)) << "newer than the launch";
    EXPECT_EQ(test::readFile(outside.filePath(u"kept"_s)), "outside");
    EXPECT_TRUE(QFileInfo::exists(service + u"/service.conf"_s));
}

// A creation that copies beside a user's folder records the copy's path in its working folder; a
// launch after a crash removes that exact path and nothing else of the user's of the same shape.
TEST(CrashLeftovers, RemovesOnlyTheCopyALeftWorkingFolderRecords)
{
    QTemporaryDir folder;
    const DataRoot root(folder.filePath(u"root"_s));
    QTemporaryDir projects; // the user's folder the creation copied into
    QTemporaryDir outside;
    QTemporaryDir elsewhere;
    test::writeFile(outside.filePath(u"kept"_s), "outside");
    const auto copyIn = [&projects](const QString &name) { return projects.filePath(name); };
    const auto copyName = [] { return CrashLeftovers::creationCopyPrefix + upperUuid(); };

    enum class Entry
    {
        folder,
        link,
        file,
        othersFolder
    };
    enum class Record
    {
        own,
        none,
        throughLink,
        writtenNow
    };
    struct Case
    {
        const char *label;
        QString copy;
        Entry entry;
        Record record;
        bool swept;
        QString recorded = {}; ///< when not `copy` itself
    };
    const QString unclean = copyName();
    const Case cases[] = {
        {"the recorded copy", copyIn(copyName()), Entry::folder, Record::own, true},
        {"a link at the recorded path", copyIn(copyName()), Entry::link, Record::own, false},
        {"a file at the recorded path", copyIn(copyName()), Entry::file, Record::own, false},
        {"another user's folder at the recorded path", copyIn(copyName()), Entry::othersFolder, Record::own,
         false},
        {"a folder of that shape not recorded", copyIn(copyName()), Entry::folder, Record::none, false},
        {"a record that is a link", copyIn(copyName()), Entry::folder, Record::throughLink, false},
        {"a creation still under way", copyIn(copyName()), Entry::folder, Record::writtenNow, false},
        {"a record naming a project", copyIn(u"blog"_s), Entry::folder, Record::own, false},
        {"a record naming a lower-case UUID", copyIn(CrashLeftovers::creationCopyPrefix + lowerUuid()),
         Entry::folder, Record::own, false},
        {"a record of a path not clean", copyIn(unclean), Entry::folder, Record::own, false,
         copyIn(u"blog/../"_s + unclean)},
    };
    const QDateTime launch = QDateTime::currentDateTimeUtc();
    for (const Case &c : cases) {
        if (c.entry == Entry::othersFolder && !test::isRoot()) {
            continue;
        }
        if (c.entry == Entry::link) {
            ASSERT_TRUE(QFile::link(outside.path(), c.copy)) << c.label;
        } else if (c.entry == Entry::file) {
            test::writeFile(c.copy, "the user's");
        } else {
            test::writeFile(c.copy + u"/part"_s, "half");
            ASSERT_TRUE(QFile::link(outside.path(), c.copy + u"/linked"_s)) << c.label;
        }
        if (c.entry == Entry::othersFolder) {
            ASSERT_EQ(::lchown(QFile::encodeName(c.copy).constData(), 65534, 65534), 0) << c.label;
        }
        const QString working = root.file(u"cache/"_s + CrashLeftovers::creationPrefix + upperUuid());
        ASSERT_TRUE(QDir().mkpath(working)) << c.label;
        const QString recorded = c.recorded.isEmpty() ? c.copy : c.recorded;
        if (c.record == Record::throughLink) {
            const QString kept = elsewhere.filePath(upperUuid());
            ASSERT_TRUE(QDir().mkpath(kept));
            CrashLeftovers::recordCreationCopy(kept, recorded);
            const QStringList names = QDir(kept).entryList(QDir::Files | QDir::Hidden);
            ASSERT_EQ(names.size(), 1);
            ASSERT_TRUE(QFile::link(kept + u'/' + names.front(), working + u'/' + names.front()));
        } else if (c.record != Record::none) {
            CrashLeftovers::recordCreationCopy(working, recorded);
        }
        if (c.record != Record::writtenNow) {
            backdate(working, launch.addSecs(-60));
        }
    }

    CrashLeftovers::sweep(root, launch);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.entry == Entry::othersFolder && !test::isRoot()) {
            continue;
        }
        EXPECT_EQ(QFileInfo(c.copy).isSymLink() || QFileInfo::exists(c.copy), !c.swept);
        if (!c.swept && c.entry != Entry::link) {
            EXPECT_TRUE(QFileInfo::exists(c.copy + (c.entry == Entry::file ? u""_s : u"/part"_s)));
        }
    }
    EXPECT_EQ(test::readFile(outside.filePath(u"kept"_s)), "outside");
    EXPECT_EQ(QDir(root.file(u"cache"_s))
                  .entryList({CrashLeftovers::creationPrefix + u'*'}, QDir::Dirs | QDir::Hidden)
                  .size(),
              1)
        << "only the working folder still under way stays";
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0) << "the same for an ordinary user";
    }
}

} // namespace
} // namespace kiv
