#include "core/routing/GoBuildVersion.h"

#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

// The sentinels the Go linker puts around the module information.
const QByteArray infoStart("0w\xaf\x0c\x92t\x08\x02\x41\xe1\xc1\x07\xe6\xd6\x18\xe6", 16);
const QByteArray infoEnd("\xf9\x32\x43\x31\x86\x18\x20\x72\x00\x82\x42\x10\x41\x16\xd8\xf2", 16);
constexpr std::uint64_t baseAddress = 0x400000;

void put(QByteArray &bytes, qsizetype at, std::uint64_t value, int width, bool big = false)
{
    for (int index = 0; index < width; ++index) {
        const int shift = 8 * (big ? width - 1 - index : index);
        bytes[at + index] = static_cast<char>((value >> shift) & 0xff);
    }
}

QByteArray varint(std::uint64_t value)
{
    QByteArray bytes;
    do {
        auto byte = static_cast<char>(value & 0x7f);
        value >>= 7;
        bytes.append(value ? static_cast<char>(byte | 0x80) : byte);
    } while (value);
    return bytes;
}

struct BuildInfoShape
{
    bool inlineForm = true;
    bool bigEndianData = false; ///< pointer form only
    int magicOffset = 0;        ///< inside the section
};

/// A small x86-64 ELF file with one load segment over the whole file and a ".go.buildinfo"
/// section carrying `text` as the module information, laid out as the Go linker does.
QByteArray goExecutable(const QString &text, BuildInfoShape shape = {})
{
    const QByteArray info = infoStart + text.toUtf8() + infoEnd;
    const qsizetype sectionAt = 0x100;
    QByteArray section(512 + info.size(), '\0');
    const qsizetype h = shape.magicOffset;
    section.replace(h, 14, QByteArray("\xff Go buildinf:", 14));
    section[h + 14] = 8;
    if (shape.inlineForm) {
        section[h + 15] = 2;
        const QByteArray strings = varint(6) + "go1.19" + varint(std::uint64_t(info.size())) + info;
        section.replace(h + 32, strings.size(), strings);
        section.truncate(h + 32 + strings.size());
    } else {
        section[h + 15] = shape.bigEndianData ? 1 : 0;
        const qsizetype headerAt = h + 32; // string header: address, length
        const qsizetype textAt = h + 64;
        put(section, h + 24, baseAddress + sectionAt + headerAt, 8, shape.bigEndianData);
        put(section, headerAt, baseAddress + sectionAt + textAt, 8, shape.bigEndianData);
        put(section, headerAt + 8, std::uint64_t(info.size()), 8, shape.bigEndianData);
        section.replace(textAt, info.size(), info);
        section.truncate(textAt + info.size());
    }
    while (section.size() % 16) {
        section.append('\0');
    }
    const QByteArray names("\0.go.buildinfo\0.shstrtab\0", 25);
    const qsizetype namesAt = sectionAt + section.size();
    const qsizetype headersAt = (namesAt + names.size() + 15) / 16 * 16;
    QByteArray file(headersAt + 3 * 64, '\0');
    file.replace(0, 4,
                 "\x7f"
                 "ELF");
    file[4] = 2; // 64-bit
    file[5] = 1; // little-endian headers
    file[6] = 1;
    put(file, 16, 2, 2);  // executable
    put(file, 18, 62, 2); // x86-64
    put(file, 32, 64, 8); // program headers
    put(file, 40, std::uint64_t(headersAt), 8);
    put(file, 54, 56, 2);
    put(file, 56, 1, 2);
    put(file, 58, 64, 2);
    put(file, 60, 3, 2);
    put(file, 62, 2, 2);
    put(file, 64, 1, 4); // PT_LOAD
    put(file, 64 + 8, 0, 8);
    put(file, 64 + 16, baseAddress, 8);
    put(file, 64 + 32, std::uint64_t(file.size()), 8);
    file.replace(sectionAt, section.size(), section);
    file.replace(namesAt, names.size(), names);
    const qsizetype buildInfoHeader = headersAt + 64;
    put(file, buildInfoHeader, 1, 4);
    put(file, buildInfoHeader + 4, 1, 4); // PROGBITS
    put(file, buildInfoHeader + 24, std::uint64_t(sectionAt), 8);
    put(file, buildInfoHeader + 32, std::uint64_t(section.size()), 8);
    const qsizetype namesHeader = headersAt + 128;
    put(file, namesHeader, 15, 4);
    put(file, namesHeader + 4, 3, 4);
    put(file, namesHeader + 24, std::uint64_t(namesAt), 8);
    put(file, namesHeader + 32, std::uint64_t(names.size()), 8);
    return file;
}

QString writeFile(const QTemporaryDir &folder, const QString &name, const QByteArray &bytes)
{
    const QString path = folder.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

const QString mkcertInfo = u"path\tfilippo.io/mkcert\nmod\tfilippo.io/mkcert\t(devel)\t\n"
                           "build\t-ldflags=\"-X main.Version=v1.4.4\"\n"_s;

TEST(GoBuildVersion, ReadsEveryLayoutOfTheBuildInformation)
{
    QTemporaryDir folder;
    struct Case
    {
        const char *label;
        BuildInfoShape shape;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"inline", {}, u"1.4.4"_s},
        {"pointer, little-endian", {.inlineForm = false}, u"1.4.4"_s},
        {"pointer, big-endian", {.inlineForm = false, .bigEndianData = true}, u"1.4.4"_s},
        {"magic at an aligned offset", {.magicOffset = 32}, u"1.4.4"_s},
        {"magic off the 16-byte grid", {.magicOffset = 8}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString path =
            writeFile(folder, QString::fromLatin1(c.label), goExecutable(mkcertInfo, c.shape));
        EXPECT_EQ(GoBuildVersion::versionOf(path, WebTool::mkcert), c.expected);
    }
}

TEST(GoBuildVersion, GivesNoVersionForShortLinkedOrForeignFiles)
{
    QTemporaryDir folder;
    const QString tool = writeFile(folder, u"mkcert"_s, goExecutable(mkcertInfo));
    const QString link = folder.filePath(u"link"_s);
    ASSERT_EQ(::symlink(QFile::encodeName(tool).constData(), QFile::encodeName(link).constData()), 0);
    QByteArray truncated = goExecutable(mkcertInfo);
    truncated.truncate(truncated.size() - 100);

    EXPECT_EQ(GoBuildVersion::versionOf(writeFile(folder, u"short"_s, QByteArray(31, 'x')), WebTool::mkcert),
              std::nullopt);
    EXPECT_EQ(GoBuildVersion::versionOf(link, WebTool::mkcert), std::nullopt);
    EXPECT_EQ(GoBuildVersion::versionOf(writeFile(folder, u"cut"_s, truncated), WebTool::mkcert),
              std::nullopt);
    EXPECT_EQ(GoBuildVersion::versionOf(u"/bin/true"_s, WebTool::mkcert), std::nullopt); // not a Go program
}

TEST(GoBuildVersion, ReadsDebianBuildsThatCarryNoModuleVersion)
{
    // Debian builds its tools without module versions: the information is read, the version is absent.
    struct Case
    {
        QString path;
        WebTool tool;
        QString pathLine;
    };
    const Case cases[] = {
        {u"/usr/bin/caddy"_s, WebTool::caddy, u"path\tgithub.com/caddyserver/caddy/v2/cmd/caddy"_s},
        {u"/usr/bin/mkcert"_s, WebTool::mkcert, u"path\tgithub.com/FiloSottile/mkcert"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        if (!QFile::exists(c.path)) {
            GTEST_SKIP() << "not installed";
        }
        const std::optional<QString> info = GoBuildVersion::moduleInformation(c.path);
        ASSERT_TRUE(info.has_value());
        EXPECT_TRUE(info->split(u'\n').contains(c.pathLine));
        EXPECT_TRUE(info->contains(u"build\tGOOS=linux"_s));
        EXPECT_EQ(GoBuildVersion::versionIn(*info, c.tool), std::nullopt);
    }
}

TEST(GoBuildVersion, PicksTheReleaseOutOfTheModuleInformation)
{
    const QString caddy = u"github.com/caddyserver/caddy/v2"_s;
    const QString cloudflared = u"github.com/cloudflare/cloudflared"_s;
    struct Case
    {
        const char *label;
        WebTool tool;
        QString text;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"caddy main module", WebTool::caddy,
         u"path\t"_s + caddy + u"/cmd/caddy\nmod\t"_s + caddy + u"\tv2.11.7\th1:x\n"_s, u"2.11.7"_s},
        {"caddy as a dependency", WebTool::caddy,
         u"path\tcustom/main\nmod\tcustom/main\t(devel)\t\ndep\t"_s + caddy + u"\tv2.11.7\th1:x\n"_s,
         u"2.11.7"_s},
        {"caddy dependency replaced", WebTool::caddy,
         u"path\tcustom/main\nmod\tcustom/main\t(devel)\t\ndep\t"_s + caddy +
             u"\tv2.11.7\th1:x\n=>\t../caddy\t(devel)\t\n"_s,
         std::nullopt},
        {"mkcert version from link flags", WebTool::mkcert, mkcertInfo, u"1.4.4"_s},
        {"link flags with -X=", WebTool::mkcert,
         u"path\tfilippo.io/mkcert\nmod\tfilippo.io/mkcert\t(devel)\t\nbuild\t-ldflags=-X=main.Version=v1.4.4\n"_s,
         u"1.4.4"_s},
        {"unterminated quote", WebTool::mkcert,
         u"path\tfilippo.io/mkcert\nmod\tfilippo.io/mkcert\tv1.4.4\t\nbuild\t-ldflags=\"-X 'main.Version=v1.4.4\"\n"_s,
         std::nullopt},
        {"two different versions", WebTool::cloudflared,
         u"path\t"_s + cloudflared + u"/cmd/cloudflared\nmod\t"_s + cloudflared +
             u"\t(devel)\t\nbuild\t-ldflags=\"-X main.Version=2026.10.0 -X "_s + cloudflared +
             u"/cmd/cloudflared.Version=2026.9.0\"\n"_s,
         std::nullopt},
        {"variable that is no release", WebTool::cloudflared,
         u"path\t"_s + cloudflared + u"/cmd/cloudflared\nmod\t"_s + cloudflared +
             u"\tv2026.10.0\t\nbuild\t-ldflags=\"-X main.Version=DEV\"\n"_s,
         std::nullopt},
        {"another module", WebTool::mkcert, u"path\texample.com/other\nmod\texample.com/other\tv1.0.0\t\n"_s,
         std::nullopt},
        {"no mod line", WebTool::mkcert, u"path\tfilippo.io/mkcert\n"_s, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(GoBuildVersion::versionIn(c.text, c.tool), c.expected);
    }
}

TEST(GoBuildVersion, AcceptsOnlyReleaseVersions)
{
    const QString longest = u"1.0.0-"_s + QString(90, u'a');
    struct Case
    {
        QString input;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {u"v1.4.4"_s, u"1.4.4"_s},
        {u"2026.10.0"_s, u"2026.10.0"_s},
        {u"v2.11.7+build.5"_s, u"2.11.7+build.5"_s},
        {u"(devel)"_s, std::nullopt},
        {u"v1.4"_s, std::nullopt},
        {u"v0.0.0-20240101120000-abcdef123456"_s, std::nullopt},
        {u"v1.2.4-0.20240101120000-abcdef123456"_s, std::nullopt},
        {u"1.2.3-0.rc"_s, std::nullopt},
        {longest, longest},
        {longest + u"a"_s, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        EXPECT_EQ(GoBuildVersion::release(c.input), c.expected);
    }
}

} // namespace
} // namespace kiv
