#include "core/packages/services/ServicePackageFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SyncWait.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/archives/TarArchiveWriter.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {
// The names of the namespace used below stay inside this file.
namespace ServicePackageFilesTests {

using PrebuiltServiceDownload::Package;
using test::TarEntry;

const QString linkOrUnsafe =
    QStringLiteral("The service archive contains a link, unsafe path, duplicate or excessive expanded data.");
const QString unexpectedDirectory = QStringLiteral("The service archive contains an unexpected directory.");
const QString replacedFolder =
    QStringLiteral("A service runtime folder was replaced with a symbolic link or file.");
const QString changedFiles =
    QStringLiteral("The service package contains changed or missing files. Its executables were not run.");

/// How an operation ended: "ok", the KIVError's sentence, or "system error".
using test::outcome;

/// A Redis package whose server is a copy of a real program of this computer.
struct PackageTree
{
    QByteArray server = [] {
        QFile program(QStringLiteral("/usr/bin/true"));
        return program.open(QIODevice::ReadOnly) ? program.readAll() : QByteArray();
    }();
    QByteArray licence = "licence text\n";
    Package package = [this] {
        Package entry = test::ServicePackageFixture::package(ServiceKind::redis, QStringLiteral("7.2.4"));
        entry.files = {
            {QStringLiteral("bin/redis-server"), Sha256::hexDigest(server)},
            {QStringLiteral("licenses/COPYING"), Sha256::hexDigest(licence)},
        };
        return entry;
    }();

    void write(const QString &folder) const
    {
        test::writeFile(folder + QStringLiteral("/bin/redis-server"), server, 0755);
        test::writeFile(folder + QStringLiteral("/licenses/COPYING"), licence, 0644);
    }
};

QString detailLine(char type, qint64 size, const char *name)
{
    return QStringLiteral("%1rwxr-xr-x  0 0      0     %2 Jan  1  2024 %3")
        .arg(QLatin1Char(type))
        .arg(size)
        .arg(QString::fromLatin1(name));
}

TEST(ServicePackageFiles, ValidatesArchiveListingsAgainstTheInventory)
{
    const PackageTree tree;
    struct Entry
    {
        const char *name;
        char type;
        qint64 size;
    };
    using Entries = std::vector<Entry>;
    const Entries complete{
        {"./", 'd', 0},
        {"./bin/", 'd', 0},
        {"./bin/redis-server", '-', 10},
        {"./licenses/", 'd', 0},
        {"./licenses/COPYING", '-', 10},
    };
    struct Case
    {
        const char *label;
        Entries entries;
        QString expected;
    };
    const Case cases[] = {
        {"with ./", complete, QStringLiteral("ok")},
        {"without ./",
         {{"bin/", 'd', 0}, {"bin/redis-server", '-', 1}, {"licenses/COPYING", '-', 1}},
         QStringLiteral("ok")},
        {"a file missing",
         {{"bin/", 'd', 0}, {"bin/redis-server", '-', 1}},
         QStringLiteral("The service archive does not match its signed file inventory.")},
        {"a file outside",
         {{"bin/redis-server", '-', 1}, {"bin/extra", '-', 1}},
         QStringLiteral("The service archive contains a file outside its signed inventory.")},
        {"an unlisted folder", {{"share/", 'd', 0}}, unexpectedDirectory},
        {"a file listed as a folder", {{"bin/redis-server/", 'd', 0}}, unexpectedDirectory},
        {"a symbolic link", {{"bin/redis-server", 'l', 0}}, linkOrUnsafe},
        {"a hard link", {{"bin/redis-server", 'h', 0}}, linkOrUnsafe},
        {"a device", {{"bin/redis-server", 'c', 0}}, linkOrUnsafe},
        {"a duplicate", {{"bin/redis-server", '-', 1}, {"./bin/redis-server", '-', 1}}, linkOrUnsafe},
        {"dot dot", {{"bin/../bin/redis-server", '-', 1}}, linkOrUnsafe},
        {"an empty component", {{"bin//redis-server", '-', 1}}, linkOrUnsafe},
        {"over 6 GiB",
         {{"bin/redis-server", '-', 6'442'450'944}, {"licenses/COPYING", '-', 1}},
         linkOrUnsafe},
        {"exactly 6 GiB",
         {{"bin/redis-server", '-', 6'442'450'943}, {"licenses/COPYING", '-', 1}},
         QStringLiteral("ok")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QString names;
        QString details;
        for (const Entry &entry : c.entries) {
            names += QString::fromLatin1(entry.name) + u'\n';
            details += detailLine(entry.type, entry.size, entry.name) + u'\n';
        }
        EXPECT_EQ(outcome([&] { ServicePackageFiles::validateArchive(names, details, tree.package); }),
                  c.expected);
    }
    EXPECT_EQ(outcome([&] {
                  ServicePackageFiles::validateArchive(QStringLiteral("a\nb\n"), QStringLiteral("x\n"),
                                                       tree.package);
              }),
              QStringLiteral("The service archive has too many or inconsistent entries."));
    EXPECT_EQ(outcome([&] {
                  ServicePackageFiles::validateArchive(
                      QStringLiteral("bin/redis-server\n"),
                      QStringLiteral("-rw 0 0 0 x Jan 1 2024 bin/redis-server\n"), tree.package);
              }),
              linkOrUnsafe);
}

TEST(ServicePackageFiles, ExtractsWithTamedPermissions)
{
    QTemporaryDir folder;
    PackageTree tree;
    tree.package.files.emplace(QStringLiteral("licenses/NOTICE"), Sha256::hexDigest("notice"));
    const QString archive = folder.filePath(QStringLiteral("package.tar.gz"));
    test::writeTarArchive(archive, {
                                       {.name = "bin/", .type = TarEntry::Type::Directory, .mode = 0777},
                                       {.name = "bin/redis-server", .content = tree.server, .mode = 04775},
                                       {.name = "licenses/COPYING", .content = tree.licence, .mode = 0666},
                                       {.name = "licenses/NOTICE", .content = "notice", .mode = 0600},
                                   });
    const QString payload = folder.filePath(QStringLiteral("payload"));
    syncWait(ServicePackageFiles::extract(archive, payload, tree.package, {}));

    const auto mode = [&payload](const char *relative) {
        struct stat status = {};
        lstat(QFile::encodeName(payload + u'/' + QString::fromLatin1(relative)).constData(), &status);
        return status.st_mode & 07777;
    };
    EXPECT_EQ(mode("bin/redis-server"), 0755U);
    EXPECT_EQ(mode("licenses/COPYING"), 0644U);
    EXPECT_EQ(mode("licenses/NOTICE"), 0600U);
    EXPECT_EQ(mode(""), 0700U);
    EXPECT_EQ(outcome([&] { ServicePackageFiles::verify(payload, tree.package); }), QStringLiteral("ok"));

    // The destination must be new.
    EXPECT_EQ(outcome([&] { syncWait(ServicePackageFiles::extract(archive, payload, tree.package, {})); }),
              QStringLiteral("system error"));
    // The inventory's rules apply before anything is written, also to links the shared proof allows.
    const QString linked = folder.filePath(QStringLiteral("linked.tar.gz"));
    test::writeTarArchive(linked, {
                                      {.name = "bin/redis-server", .content = tree.server, .mode = 0755},
                                      {.name = "licenses/COPYING",
                                       .type = TarEntry::Type::SymbolicLink,
                                       .linkTarget = "../bin/redis-server"},
                                  });
    const QString refused = folder.filePath(QStringLiteral("refused"));
    EXPECT_EQ(outcome([&] { syncWait(ServicePackageFiles::extract(linked, refused, tree.package, {})); }),
              linkOrUnsafe);
    EXPECT_TRUE(QDir(refused).isEmpty());
}

TEST(ServicePackageFiles, ExtractsAnArchiveThatStoresItsTopFolder)
{
    // What `tar -C folder -czf package.tar.gz .` writes: the top folder itself comes first.
    QTemporaryDir folder;
    PackageTree tree;
    const QString archive = folder.filePath(QStringLiteral("package.tar.gz"));
    test::writeTarArchive(archive,
                          {
                              {.name = "./", .type = TarEntry::Type::Directory, .mode = 0777},
                              {.name = "./bin/", .type = TarEntry::Type::Directory, .mode = 0755},
                              {.name = "./bin/redis-server", .content = tree.server, .mode = 0755},
                              {.name = "./licenses/", .type = TarEntry::Type::Directory, .mode = 0755},
                              {.name = "./licenses/COPYING", .content = tree.licence},
                          });
    const QString payload = folder.filePath(QStringLiteral("payload"));
    EXPECT_EQ(outcome([&] { syncWait(ServicePackageFiles::extract(archive, payload, tree.package, {})); }),
              QStringLiteral("ok"));
    EXPECT_EQ(outcome([&] { ServicePackageFiles::verify(payload, tree.package); }), QStringLiteral("ok"));
    // The stored mode of the top folder does not reach the private destination.
    struct stat status = {};
    ASSERT_EQ(lstat(QFile::encodeName(payload).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700U);

    // Refusals of the shared steps speak of the service archive too.
    test::writeFile(archive, test::tarArchive({{.name = "bin/redis-server", .content = tree.server}}));
    EXPECT_EQ(outcome([&] {
                  syncWait(ServicePackageFiles::extract(archive, folder.filePath(QStringLiteral("plain")),
                                                        tree.package, {}));
              }),
              QStringLiteral("The service archive is not a gzip-compressed tar archive."));
}

TEST(ServicePackageFiles, VerifiesAnInstalledFolderFileByFile)
{
    const PackageTree tree;
    struct Case
    {
        const char *label;
        std::function<void(const QString &folder)> damage;
        QString expected;
    };
    const Case cases[] = {
        {"intact", [](const QString &) {}, QStringLiteral("ok")},
        {"an extra file", [](const QString &f) { test::writeFile(f + QStringLiteral("/bin/extra"), "x"); },
         QStringLiteral("The service package contains an unexpected file.")},
        {"a hidden extra file",
         [](const QString &f) { test::writeFile(f + QStringLiteral("/.hidden"), "x"); },
         QStringLiteral("The service package contains an unexpected file.")},
        {"a missing file", [](const QString &f) { QFile::remove(f + QStringLiteral("/licenses/COPYING")); },
         changedFiles},
        {"a changed byte",
         [](const QString &f) {
             QFile file(f + QStringLiteral("/licenses/COPYING"));
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.write("L");
         },
         changedFiles},
        {"a second hard link",
         [](const QString &f) {
             link(QFile::encodeName(f + QStringLiteral("/licenses/COPYING")).constData(),
                  QFile::encodeName(f + QStringLiteral("/COPYING")).constData());
         },
         QStringLiteral("The service package contains an unsafe or oversized file.")},
        {"a symbolic link",
         [](const QString &f) {
             QFile::remove(f + QStringLiteral("/licenses/COPYING"));
             QFile::link(QStringLiteral("/etc/hostname"), f + QStringLiteral("/licenses/COPYING"));
         },
         QStringLiteral("The service package contains a symbolic link.")},
        {"a linked folder",
         [](const QString &f) {
             QDir(f + QStringLiteral("/licenses")).removeRecursively();
             QFile::link(QStringLiteral("/usr/share/common-licenses"), f + QStringLiteral("/licenses"));
         },
         QStringLiteral("The service package contains a symbolic link.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir folder;
        tree.write(folder.path());
        c.damage(folder.path());
        EXPECT_EQ(outcome([&] { ServicePackageFiles::verify(folder.path(), tree.package); }), c.expected);
    }

    QTemporaryDir parent;
    tree.write(parent.filePath(QStringLiteral("real")));
    QFile::link(parent.filePath(QStringLiteral("real")), parent.filePath(QStringLiteral("link")));
    EXPECT_EQ(
        outcome([&] { ServicePackageFiles::verify(parent.filePath(QStringLiteral("link")), tree.package); }),
        replacedFolder);
}

TEST(ServicePackageFiles, RequiresRunnableNativeEntryPoints)
{
    PackageTree tree;
    tree.package.files.emplace(QStringLiteral("bin/redis-cli"), Sha256::hexDigest(tree.server));
    tree.package.clients =
        std::map<QString, QString>{{QStringLiteral("redis-cli"), QStringLiteral("bin/redis-cli")}};
    const QString missing = QStringLiteral("The service package is missing an executable server or client.");
    struct Case
    {
        const char *label;
        std::function<void(const QString &folder)> change;
        QString expected;
    };
    const Case cases[] = {
        {"programs of this computer", [](const QString &) {}, QStringLiteral("ok")},
        {"a client that may not run",
         [](const QString &f) {
             QFile::setPermissions(f + QStringLiteral("/bin/redis-cli"), QFile::ReadOwner);
         },
         missing},
        {"a linked client",
         [](const QString &f) {
             QFile::remove(f + QStringLiteral("/bin/redis-cli"));
             QFile::link(f + QStringLiteral("/bin/redis-server"), f + QStringLiteral("/bin/redis-cli"));
         },
         missing},
        {"a script",
         [](const QString &f) {
             test::writeFile(f + QStringLiteral("/bin/redis-cli"), "#!/bin/sh\nexit 0\n", 0755);
         },
         QStringLiteral(
             "The service package contains a server or client that is not a native program for this "
             "computer.")},
        {"no server", [](const QString &f) { QFile::remove(f + QStringLiteral("/bin/redis-server")); },
         QStringLiteral("system error")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir folder;
        tree.write(folder.path());
        test::writeFile(folder.filePath(QStringLiteral("bin/redis-cli")), tree.server, 0755);
        c.change(folder.path());
        EXPECT_EQ(outcome([&] { ServicePackageFiles::validateEntrypoints(folder.path(), tree.package); }),
                  c.expected);
    }
}

TEST(ServicePackageFiles, KeepsPackageFoldersRealAndInsideTheRoot)
{
    QTemporaryDir temporary;
    const QString root = temporary.filePath(QStringLiteral("data"));
    const QString kind = root + QStringLiteral("/tools/service-runtimes/redis");
    ServicePackageFiles::createDirectory(kind, root);
    EXPECT_EQ(QFileInfo(kind).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_EQ(outcome([&] { ServicePackageFiles::requireDirectory(kind, root); }), QStringLiteral("ok"));

    const QString outside = QStringLiteral("The service runtime directory is outside KIV's folder.");
    EXPECT_EQ(outcome([&] {
                  ServicePackageFiles::createDirectory(temporary.filePath(QStringLiteral("other")), root);
              }),
              outside);
    EXPECT_EQ(
        outcome([&] { ServicePackageFiles::requireDirectory(root + QStringLiteral("/tools/../x"), root); }),
        outside);
    EXPECT_EQ(outcome([&] {
                  ServicePackageFiles::requireDirectory(root + QStringLiteral("/tools/missing"), root);
              }),
              QStringLiteral("system error"));

    // A link anywhere between the folder and the root, the root included, is refused.
    QDir(root + QStringLiteral("/tools")).rename(QStringLiteral("service-runtimes"), QStringLiteral("moved"));
    QFile::link(root + QStringLiteral("/tools/moved"), root + QStringLiteral("/tools/service-runtimes"));
    EXPECT_EQ(outcome([&] { ServicePackageFiles::requireDirectory(kind, root); }), replacedFolder);
    EXPECT_EQ(outcome([&] { ServicePackageFiles::createDirectory(kind + QStringLiteral("/x"), root); }),
              replacedFolder);
    QFile::link(root, temporary.filePath(QStringLiteral("linked-root")));
    EXPECT_EQ(outcome([&] {
                  ServicePackageFiles::requireDirectory(
                      temporary.filePath(QStringLiteral("linked-root/tools")),
                      temporary.filePath(QStringLiteral("linked-root")));
              }),
              replacedFolder);
}

TEST(ServicePackageFiles, DigestsFilesOfAnySize)
{
    QTemporaryDir folder;
    test::writeFile(folder.filePath(QStringLiteral("empty")), QByteArray());
    EXPECT_EQ(ServicePackageFiles::digest(folder.filePath(QStringLiteral("empty"))),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    const QByteArray large(3 * 1'048'576 + 7, 'x');
    test::writeFile(folder.filePath(QStringLiteral("large")), large);
    EXPECT_EQ(ServicePackageFiles::digest(folder.filePath(QStringLiteral("large"))),
              Sha256::hexDigest(large));
}

} // namespace ServicePackageFilesTests
} // namespace
} // namespace kiv
