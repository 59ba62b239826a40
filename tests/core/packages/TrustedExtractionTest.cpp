#include "core/packages/archives/TrustedExtraction.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SyncWait.h"
#include "package-kit/archives/TarArchiveWriter.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using test::TarEntry;
using Type = TarEntry::Type;

const QString tooManyEntries = "The PHP source archive has too many entries.";
const QString unsafePaths = "The PHP source archive contains unsafe paths.";
const QString duplicatePaths = "The PHP source archive contains duplicate paths.";
const QString unsafeEntry =
    "The PHP source archive contains a hard link, special file, or excessive expanded data.";
const QString malformedLink = "An archive link is malformed.";
const QString pointsOutside = "An archive link points outside its private build directory.";
const QString writesThroughLink = "The archive writes files through a symbolic link.";
const QString escapes = "An archive link escapes its private build directory.";
const QString cyclic = "The archive contains a cyclic symbolic link.";
const QString notGzipTar = "The PHP source archive is not a gzip-compressed tar archive.";
const QString destinationReplaced = "The PHP build folder was replaced by a symbolic link.";
const QString existingLink = "The archive would overwrite or traverse an existing symbolic link.";
const QString unreadable = "The PHP source archive could not be unpacked.";

// ---- The listing check, on listings written as bsdtar writes them ----

/// One entry as the two listings show it. `verbose` replaces the verbose line's path part
/// when a test needs the two listings to disagree.
struct Listed
{
    char type = '-';
    QString name;
    QString size = "0";
    QString target;
    std::optional<QString> verbose;
};

struct Listings
{
    QString names;
    QString verbose;
};

Listings listingsOf(const std::vector<Listed> &entries)
{
    Listings listings;
    for (const Listed &entry : entries) {
        QString path =
            entry.verbose.value_or(entry.type == 'l' ? entry.name + " -> " + entry.target : entry.name);
        listings.names += entry.name + '\n';
        listings.verbose += QStringLiteral("%1rw-r--r--  0 0      0 %2 Jan  1  1970 %3\n")
                                .arg(QChar::fromLatin1(entry.type))
                                .arg(entry.size, 11)
                                .arg(path);
    }
    return listings;
}

QString checkFailure(const Listings &listings, std::int64_t maximumBytes = 1'000'000)
{
    try {
        TrustedExtraction::validateArchive(listings.names, listings.verbose, maximumBytes);
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

QString checkFailure(const std::vector<Listed> &entries, std::int64_t maximumBytes = 1'000'000)
{
    return checkFailure(listingsOf(entries), maximumBytes);
}

Listed file(const QString &name, const QString &size = "0")
{
    return {.type = '-', .name = name, .size = size};
}

Listed folder(const QString &name, const QString &size = "0")
{
    return {.type = 'd', .name = name, .size = size};
}

Listed link(const QString &name, const QString &target)
{
    return {.type = 'l', .name = name, .target = target};
}

/// A chain of `length` links, each leading to the next, the last to a file.
std::vector<Listed> linkChain(int length)
{
    std::vector<Listed> entries{file("end")};
    for (int index = 0; index < length; ++index) {
        entries.push_back(
            link(QString("l%1").arg(index), index + 1 < length ? QString("l%1").arg(index + 1) : "end"));
    }
    return entries;
}

TEST(PHPBuildSupportListing, ProvesOrRefusesEachKindOfEntry)
{
    struct Case
    {
        const char *label;
        std::vector<Listed> entries;
        QString failure; // empty when accepted
        std::int64_t maximumBytes = 1'000'000;
    };
    const Case cases[] = {
        {"a plain package",
         {folder("bin/"), file("bin/php", "10"), folder("lib/"), file("lib/a.so", "5")},
         ""},
        {"no entries", {}, unsafePaths},
        {"parent component", {file("a/../b")}, unsafePaths},
        {"dots inside a name", {file("a/..b"), file("c../d")}, ""},
        {"absolute path", {file("/etc/passwd")}, unsafePaths},
        {"backslash", {file("a\\b")}, unsafePaths},
        {"carriage return", {file("a\rb")}, unsafePaths},
        {"an unsafe name decides even after a duplicate",
         {file("a"), file("./a"), file("../b")},
         unsafePaths},
        {"same path with ./", {file("a/b"), file("./a/b")}, duplicatePaths},
        {"folder with and without slash", {folder("dir"), folder("dir/")}, duplicatePaths},
        {"the top folder first, as tar -C folder . stores it",
         {folder("./"), folder("./bin/"), file("./bin/server", "10")},
         ""},
        {"the top folder as a file", {file("./")}, duplicatePaths},
        {"the top folder twice", {folder("./"), folder(".")}, duplicatePaths},
        {"total exactly the limit", {file("a", "600"), folder("b/", "400")}, "", 1'000},
        {"total one byte over", {file("a", "600"), folder("b/", "401")}, unsafeEntry, 1'000},
        {"hard link", {file("a"), {.type = 'h', .name = "b", .verbose = "b link to a"}}, unsafeEntry},
        {"character device", {{.type = 'c', .name = "null"}}, unsafeEntry},
        {"pipe", {{.type = 'p', .name = "fifo"}}, unsafeEntry},
        {"size not a number", {file("a", "1,3")}, unsafeEntry},
        {"negative size", {file("a", "-1")}, unsafeEntry},
        {"size beyond 64 bits", {file("a", "99999999999999999999")}, unsafeEntry},
        {"listings disagree on a path", {{.type = '-', .name = "a", .verbose = "a link to b"}}, unsafeEntry},
        {"link inside the tree", {folder("lib/"), folder("shared/"), link("lib/current", "../shared")}, ""},
        {"link climbing out", {link("current", "../x")}, escapes},
        {"link out through a nested link",
         {folder("a/"), link("a/up", ".."), link("b", "a/up/../x")},
         escapes},
        {"absolute link", {link("x", "/etc")}, pointsOutside},
        {"empty link target", {{.type = 'l', .name = "x", .verbose = "x -> "}}, pointsOutside},
        {"link line without an arrow", {{.type = 'l', .name = "x", .verbose = "x"}}, malformedLink},
        // bsdtar shows the link "a -> ." with target ../../etc as "a -> . -> ../../etc".
        {"arrow inside a link's name", {link("a -> .", "../../etc")}, escapes},
        {"link to itself", {link("a", "a")}, cyclic},
        {"two links in a cycle", {link("a", "b"), link("b", "a")}, cyclic},
        {"64 resolution steps", linkChain(64), ""},
        {"65 resolution steps", linkChain(65), cyclic},
        {"file below a link",
         {folder("real/"), folder("real/bin/"), link("bin", "real/bin"), file("bin/php")},
         writesThroughLink},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(checkFailure(c.entries, c.maximumBytes), c.failure);
    }
}

TEST(PHPBuildSupportListing, RefusesListingsThatDoNotPair)
{
    Listings listings = listingsOf({file("a"), file("b")});
    listings.verbose = listings.verbose.section('\n', 0, 0) + '\n';
    EXPECT_EQ(checkFailure(listings), unsafePaths);

    // Too few fields: the date is missing.
    EXPECT_EQ(checkFailure(Listings{"a\n", "-rw-r--r--  0 0 0 5 a\n"}), unsafeEntry);
}

TEST(PHPBuildSupportListing, CountsAtMost99999Entries)
{
    const auto listingsWith = [](int count) {
        Listings listings;
        for (int index = 0; index < count; ++index) {
            const QString name = QString("f%1").arg(index);
            listings.names += name + '\n';
            listings.verbose += "-rw-r--r--  0 0      0           1 Jan  1  1970 " + name + '\n';
        }
        return listings;
    };
    EXPECT_EQ(checkFailure(listingsWith(99'999)), "");
    EXPECT_EQ(checkFailure(listingsWith(100'000)), tooManyEntries);
}

/// `count` links, each with a target of `length` folders that the archive does not hold.
Listings deepLinks(int count, int length)
{
    std::vector<Listed> entries{folder("d/")};
    QString deep = "d";
    for (int index = 1; index < length; ++index) {
        deep += "/d";
    }
    for (int index = 0; index < count; ++index) {
        entries.push_back(link(QString("l%1").arg(index), deep));
    }
    return listingsOf(entries);
}

TEST(PHPBuildSupportListing, ProvesLinkHeavyListingsInTimeProportionalToTheirSize)
{
    // Links whose targets are long, lead through other links, or come back by "..": each was
    // once resolved afresh component by component, which held the proof for minutes.
    QString zigzag = "s";
    for (int index = 0; index < 20'000; ++index) {
        zigzag += "/s/..";
    }
    std::vector<Listed> nested{folder("s/"), link("up", "s/.."), link("zigzag", zigzag)};
    for (int index = 0; index < 24; ++index) {
        nested.push_back(link(QString("n%1").arg(index), zigzag + "/../up/s"));
    }
    struct Case
    {
        const char *label;
        Listings listings;
        QString failure;
    };
    const Case cases[] = {
        {"one link with a target of 200,000 folders", deepLinks(1, 200'000), ""},
        {"two dozen links of 20,000 folders each", deepLinks(24, 20'000), ""},
        {"two dozen links coming back through another link", listingsOf(nested), ""},
        {"a target climbing out at its very end", listingsOf({folder("s/"), link("out", zigzag + "/../..")}),
         escapes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(checkFailure(c.listings), c.failure);
    }
}

TEST(PHPBuildSupportListing, EndsAProofThatOutrunsItsWorkBudgetOrIsCancelled)
{
    const Listings listings = deepLinks(24, 20'000);
    TrustedExtraction::ExtractionLimits limits;
    limits.proofWorkBudget = 100'000;
    const TrustedExtraction::ArchiveSentences sentences;
    EXPECT_THROW(
        {
            try {
                TrustedExtraction::validateArchive(listings.names, listings.verbose, 1'000'000, limits,
                                                   sentences, CancellationToken());
            } catch (const KIVError &error) {
                EXPECT_EQ(error.message(), cyclic);
                throw;
            }
        },
        KIVError);

    CancellationToken cancel;
    cancel.cancel();
    EXPECT_THROW(TrustedExtraction::validateArchive(listings.names, listings.verbose, 1'000'000,
                                                    TrustedExtraction::ExtractionLimits{}, sentences, cancel),
                 CancellationError);
}

// ---- Extraction ----

class PHPBuildSupportExtract : public testing::Test
{
protected:
    QString archivePath() const { return m_folder.filePath("package.tar.gz"); }
    QString destination() const { return m_folder.filePath("contents"); }

    void extract(const std::vector<TarEntry> &entries, std::int64_t maximumBytes = 1'000'000)
    {
        test::writeTarArchive(archivePath(), entries);
        syncWait(TrustedExtraction::extract(archivePath(), destination(), maximumBytes, CancellationToken()));
    }

    QString refusal(const std::vector<TarEntry> &entries, std::int64_t maximumBytes = 1'000'000)
    {
        try {
            extract(entries, maximumBytes);
        } catch (const KIVError &error) {
            return error.message();
        }
        return {};
    }

    QTemporaryDir m_folder;
};

TarEntry plainFile(const QByteArray &name, const QByteArray &content = "data")
{
    return {.name = name, .content = content};
}

TarEntry plainFolder(const QByteArray &name)
{
    return {.name = name, .type = Type::Directory, .mode = 0755};
}

TarEntry symbolicLink(const QByteArray &name, const QByteArray &target)
{
    return {.name = name, .type = Type::SymbolicLink, .linkTarget = target};
}

TEST_F(PHPBuildSupportExtract, RefusesUnsafeArchivesBeforeWritingAnything)
{
    struct Case
    {
        const char *label;
        std::vector<TarEntry> entries;
        QString failure;
        std::int64_t maximumBytes = 1'000'000;
    };
    const Case cases[] = {
        {"parent path", {plainFile("../escaped")}, unsafePaths},
        {"absolute path", {plainFile("/tmp/kiv-absolute")}, unsafePaths},
        {"climbing inside a path", {plainFolder("a/"), plainFile("a/../b")}, unsafePaths},
        {"line break in a name", {plainFile("a\nb")}, unsafePaths},
        {"hard link",
         {plainFile("a"), {.name = "b", .type = Type::HardLink, .linkTarget = "a"}},
         unsafeEntry},
        {"character device", {{.name = "null", .type = Type::CharacterDevice}}, unsafeEntry},
        {"block device", {{.name = "disk", .type = Type::BlockDevice}}, unsafeEntry},
        {"pipe", {{.name = "fifo", .type = Type::Fifo}}, unsafeEntry},
        {"oversized entry", {plainFile("big", QByteArray(1'001, 'x'))}, unsafeEntry, 1'000},
        // Listed by owner name, "x 0 0" would shift the columns so that a zero stood in the
        // size column.
        {"owner names with spaces",
         {{.name = "big", .content = QByteArray(1'001, 'x'), .userName = "x 0 0"}},
         unsafeEntry,
         1'000},
        {"link leaving the folder", {symbolicLink("out", "../outside")}, escapes},
        {"link through a link leaving",
         {plainFolder("a/"), symbolicLink("a/up", ".."), symbolicLink("b", "a/up/..")},
         escapes},
        {"arrow inside a link's name", {symbolicLink("a -> .", "../../etc")}, escapes},
        {"absolute link", {symbolicLink("etc", "/etc")}, pointsOutside},
        {"link folder then a file inside it",
         {plainFolder("real/"), symbolicLink("linked", "real"), plainFile("linked/file")},
         writesThroughLink},
        {"cyclic links", {symbolicLink("a", "b"), symbolicLink("b", "a")}, cyclic},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusal(c.entries, c.maximumBytes), c.failure);
        EXPECT_FALSE(QFileInfo::exists(destination()));
        EXPECT_FALSE(QFileInfo::exists(m_folder.filePath("outside")));
    }
}

TEST_F(PHPBuildSupportExtract,
       ExtractsWithoutStoredOwnersPermissionsAclsOrAttributesAndWithoutSharedWriteAccess)
{
    const mode_t previousMask = umask(002);
    const std::map<QByteArray, QByteArray> metadata{
        {"SCHILY.xattr.user.kiv", "stored"},
        {"SCHILY.acl.access", "user::rwx,user:1234:rwx,group::rwx,mask::rwx,other::rwx"},
    };
    extract({
        {.name = "bin/", .type = Type::Directory, .mode = 0777, .userId = 1234, .groupId = 5678},
        {.name = "bin/php",
         .content = "#!php",
         .mode = 04777,
         .userId = 1234,
         .groupId = 5678,
         .userName = "nobody",
         .groupName = "nogroup",
         .paxRecords = metadata},
        {.name = "README", .content = "read me", .mode = 0600},
        plainFolder("lib/"),
        symbolicLink("lib/current", "../bin"),
    });
    umask(previousMask);

    QFile php(destination() + "/bin/php");
    ASSERT_TRUE(php.open(QIODevice::ReadOnly));
    EXPECT_EQ(php.readAll(), "#!php");
    EXPECT_EQ(QFileInfo(destination() + "/lib/current").symLinkTarget(), destination() + "/bin");
    for (const char *relative : {"bin", "bin/php", "README"}) {
        SCOPED_TRACE(relative);
        const QByteArray path = QFile::encodeName(destination() + '/' + relative);
        struct stat status = {};
        ASSERT_EQ(lstat(path.constData(), &status), 0);
        EXPECT_EQ(status.st_uid, getuid());
        EXPECT_EQ(status.st_gid, getgid());
        EXPECT_EQ(status.st_mode & (S_ISUID | S_ISGID | S_ISVTX | 022), 0u);
        EXPECT_EQ(listxattr(path.constData(), nullptr, 0), 0) << "no extended attribute and no ACL";
    }
}

TEST_F(PHPBuildSupportExtract, RefusesADestinationThatIsALink)
{
    QDir().mkpath(m_folder.filePath("real"));
    QFile::link(m_folder.filePath("real"), destination());
    EXPECT_EQ(refusal({plainFile("a")}), destinationReplaced);
    EXPECT_TRUE(QDir(m_folder.filePath("real")).isEmpty());
}

TEST_F(PHPBuildSupportExtract, RefusesToTraverseOrReplaceALinkAlreadyThere)
{
    QDir().mkpath(destination());
    QDir().mkpath(m_folder.filePath("elsewhere"));
    QFile::link(m_folder.filePath("elsewhere"), destination() + "/bin");
    EXPECT_EQ(refusal({plainFolder("bin/"), plainFile("bin/php")}), existingLink);
    EXPECT_EQ(refusal({plainFile("./bin")}), existingLink);
    EXPECT_TRUE(QDir(m_folder.filePath("elsewhere")).isEmpty());

    // A plain file in the way is tar's business, not a link to refuse.
    QFile::remove(destination() + "/bin");
    test::writeFile(destination() + "/bin", "old");
    EXPECT_EQ(refusal({plainFile("lib")}), "");
    EXPECT_TRUE(QFileInfo::exists(destination() + "/lib"));
}

/// A refusal that names the archive in a sentence and gives the file system's own detail after it.
void expectNamedWithDetail(const QString &message)
{
    EXPECT_TRUE(message.startsWith(unreadable + ' ')) << message.toStdString();
    EXPECT_GT(message.size(), unreadable.size() + 3) << message.toStdString();
}

/// Incompressible content, cut short after the first header: the format is right, the rest is
/// for the reader to find broken.
QByteArray damagedArchive()
{
    QByteArray noise(64'000, '\0');
    QRandomGenerator random(11);
    random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    return test::gzipTarArchive({plainFile("a", noise)}).first(8'000);
}

TEST_F(PHPBuildSupportExtract, NamesTheDamagedArchiveInOneSentenceWithoutTheReadersWords)
{
    test::writeFile(archivePath(), damagedArchive());
    try {
        syncWait(TrustedExtraction::extract(archivePath(), destination(), 1'000'000, CancellationToken()));
        FAIL() << "a damaged archive was accepted";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), unreadable);
    }
    EXPECT_FALSE(QFileInfo::exists(destination()));
}

/// RFC 1341's uuencoding of `bytes`, as the lines after a "begin" line.
QByteArray uuencoded(const QByteArray &bytes)
{
    const auto character = [](int value) { return char(value == 0 ? '`' : value + 0x20); };
    QByteArray lines;
    for (qsizetype start = 0; start < bytes.size(); start += 45) {
        const QByteArray chunk = bytes.mid(start, 45);
        lines += character(int(chunk.size()));
        for (qsizetype index = 0; index < chunk.size(); index += 3) {
            const auto at = [&](qsizetype offset) {
                return index + offset < chunk.size() ? static_cast<unsigned char>(chunk[index + offset]) : 0;
            };
            const unsigned value = (at(0) << 16) | (at(1) << 8) | at(2);
            for (int shift = 18; shift >= 0; shift -= 6) {
                lines += character(int((value >> shift) & 0x3f));
            }
        }
        lines += '\n';
    }
    return lines + "`\nend\n";
}

TEST_F(PHPBuildSupportExtract, ReadsOnlyTarWhateverTextTheArchiveHides)
{
    // One header block that is also uuencoded text: a reader that guesses the format from the
    // content decodes it and reads the mtree description inside, which names a file anywhere
    // on the disk. The block still has the tar mark and a correct checksum.
    const QByteArray mtree = "#mtree\nleak type=file mode=0644 contents=/etc/hostname\n";
    QByteArray block = "begin 644 x\n" + uuencoded(mtree);
    block = block.leftJustified(512, '\n');
    block.replace(257, 6, "ustar0");
    block.replace(148, 8, QByteArray(8, ' '));
    unsigned sum = 0;
    for (const char byte : block) {
        sum += static_cast<unsigned char>(byte);
    }
    block.replace(148, 8, QStringLiteral(" %1 ").arg(sum, 6, 8, QLatin1Char('0')).toLatin1());
    test::writeFile(archivePath(), test::gzip(block));

    EXPECT_THROW(
        syncWait(TrustedExtraction::extract(archivePath(), destination(), 1'000'000, CancellationToken())),
        KIVError);
    EXPECT_FALSE(QFileInfo::exists(destination() + "/leak"));
}

TEST_F(PHPBuildSupportExtract, AppliesTheLimitsWhileTheArchiveIsFirstRead)
{
    // Each archive breaks off after the entry that passes a limit: a refusal that names the
    // limit, and not the damage further on, shows that the limit stopped the reading there.
    const auto brokenAfter = [](const std::vector<TarEntry> &entries, qsizetype keptBytes) {
        return test::gzip(test::tarArchive(entries).first(keptBytes));
    };
    TrustedExtraction::ExtractionLimits limits;
    limits.largestEntryCount = 2;
    struct Case
    {
        const char *label;
        QByteArray archive;
        QString failure;
    };
    const Case cases[] = {
        {"expanded size",
         brokenAfter({plainFile("big", QByteArray(5'000, 'x')), plainFile("b", QByteArray(5'000, 'y'))},
                     6'000),
         unsafeEntry},
        {"entry count",
         brokenAfter({plainFile("a"), plainFile("b"), plainFile("c"), plainFile("d", QByteArray(5'000, 'x'))},
                     3 * 1'024 + 1'000),
         tooManyEntries},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::writeFile(archivePath(), c.archive);
        try {
            syncWait(TrustedExtraction::extract(archivePath(), destination(), 1'000, CancellationToken(), {},
                                                limits));
            ADD_FAILURE() << "accepted";
        } catch (const KIVError &error) {
            EXPECT_EQ(error.message(), c.failure);
        }
        EXPECT_FALSE(QFileInfo::exists(destination()));
    }
}

TEST_F(PHPBuildSupportExtract, SpeaksOfThePackageItUnpacks)
{
    const TrustedExtraction::ArchiveSentences sentences = TrustedExtraction::ArchiveSentences::forPackage(
        "Redis extension archive", "Redis extension build folder");
    const auto refusalWith = [&](const std::vector<TarEntry> &entries) {
        test::writeTarArchive(archivePath(), entries);
        try {
            syncWait(TrustedExtraction::extract(archivePath(), destination(), 1'000'000, CancellationToken(),
                                                {}, {}, sentences));
        } catch (const KIVError &error) {
            return error.message();
        }
        return QString();
    };
    const QString unsafeLink = "The Redis extension archive contains an unsafe symbolic link.";
    EXPECT_EQ(refusalWith({plainFile("a"), plainFile("./a")}),
              "The Redis extension archive contains duplicate paths.");
    EXPECT_EQ(refusalWith({symbolicLink("out", "../outside")}), unsafeLink);
    EXPECT_EQ(refusalWith({symbolicLink("etc", "/etc")}), unsafeLink);
    EXPECT_EQ(refusalWith({plainFolder("real/"), symbolicLink("linked", "real"), plainFile("linked/file")}),
              unsafeLink);
    test::writeFile(archivePath(), damagedArchive());
    try {
        syncWait(TrustedExtraction::extract(archivePath(), destination(), 1'000'000, CancellationToken(), {},
                                            {}, sentences));
        ADD_FAILURE() << "a damaged archive was accepted";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), "The Redis extension archive could not be unpacked.");
    }
}

TEST_F(PHPBuildSupportExtract, RefusesWhatIsNotAGzipCompressedTarArchive)
{
    const QByteArray tar = test::tarArchive({plainFile("a")});
    QByteArray badChecksum = tar;
    badChecksum[0] = 'b';
    struct Case
    {
        const char *label;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"an uncompressed tar archive", tar},
        {"a tar archive in two gzip wrappers", test::gzip(test::gzip(tar))},
        // An mtree description reads the files it names from anywhere on the disk.
        {"an mtree description", test::gzip("#mtree\n./a type=file contents=/etc/hostname\n")},
        {"a header whose checksum does not match", test::gzip(badChecksum)},
        {"an empty file", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::writeFile(archivePath(), c.bytes);
        try {
            syncWait(
                TrustedExtraction::extract(archivePath(), destination(), 1'000'000, CancellationToken()));
            ADD_FAILURE() << "accepted";
        } catch (const KIVError &error) {
            EXPECT_EQ(error.message(), notGzipTar);
        }
        EXPECT_FALSE(QFileInfo::exists(destination()));
    }
}

TEST_F(PHPBuildSupportExtract, ExtractsTheTopFolderEntryThatTarWritesFirst)
{
    EXPECT_EQ(refusal({plainFolder("./"), plainFolder("./bin/"), plainFile("./bin/php")}), "");
    EXPECT_TRUE(QFileInfo::exists(destination() + "/bin/php"));
}

TEST_F(PHPBuildSupportExtract, WritesNamesInTheLocaleTheyWereListedIn)
{
    // A caller running in the C locale: tar could not write the UTF-8 name it listed in C.UTF-8.
    const test::ScopedEnvironmentVariable locale("LC_ALL", QStringLiteral("C"));
    EXPECT_EQ(refusal({{.name = "ete", .content = "x", .paxRecords = {{"path", "\xc3\xa9t\xc3\xa9"}}}}), "");
    EXPECT_EQ(QDir(destination()).entryList(QDir::Files),
              QStringList{QString::fromUtf8("\xc3\xa9t\xc3\xa9")});
}

mode_t modeOf(const QString &path)
{
    struct stat status = {};
    EXPECT_EQ(lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status.st_mode & 07777;
}

TEST_F(PHPBuildSupportExtract, GivesEveryFolderOwnerAccessWhateverItsStoredMode)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    const mode_t previousMask = umask(022);
    const QString failure = refusal({
        {.name = "sealed/", .type = Type::Directory, .mode = 0},
        {.name = "sealed/inner/", .type = Type::Directory, .mode = 0},
        {.name = "locked/", .type = Type::Directory, .mode = 0555},
        plainFile("locked/file"),
        {.name = "open/", .type = Type::Directory, .mode = 0777},
    });
    umask(previousMask);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(modeOf(destination() + "/sealed"), 0700u);
    EXPECT_EQ(modeOf(destination() + "/sealed/inner"), 0700u);
    EXPECT_EQ(modeOf(destination() + "/locked"), 0755u);
    EXPECT_EQ(modeOf(destination() + "/open"), 0755u);
    EXPECT_TRUE(QDir(destination()).removeRecursively());
}

TEST_F(PHPBuildSupportExtract, SettlesModesAlsoWhenTarFails)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    // A file entry cannot replace a folder that holds something, so tar fails on the last entry
    // after writing the others.
    QDir().mkpath(destination() + "/clash/inside");
    const mode_t previousMask = umask(0);
    QString failure;
    try {
        extract({
            {.name = "shared/", .type = Type::Directory, .mode = 0777},
            {.name = "sealed/", .type = Type::Directory, .mode = 0},
            plainFile("sealed/file"),
            plainFile("clash"),
        });
    } catch (const KIVError &error) {
        failure = error.message();
    }
    umask(previousMask);
    expectNamedWithDetail(failure);
    EXPECT_EQ(modeOf(destination() + "/shared"), 0755u);
    EXPECT_EQ(modeOf(destination() + "/sealed"), 0700u);
    EXPECT_TRUE(QDir(destination()).removeRecursively());
}

} // namespace
} // namespace kiv
