#include "core/phpbuild/HostedLibraryRecipes.h"

#include <set>

#include <QDirIterator>
#include <QFileInfo>
#include <QUrl>

#include <gtest/gtest.h>

#include "BuildSourceOrigin.h"
#include "RealLibraryPrefix.h"
#include "core/foundation/Sha256.h"
#include "core/phpbuild/PostgreSQLLibraryRecipe.h"
#include "core/phpbuild/StaticLibraryRecipes.h"

namespace kiv {
namespace {

using ManagedPHPDependencyBuilder::LibraryRecipe;
using test::BuildSourceOrigin;

std::vector<LibraryRecipe> hostedRecipes()
{
    return {HostedLibraryRecipes::liblz4(), HostedLibraryRecipes::libsodium(),
            HostedLibraryRecipes::onig(),   HostedLibraryRecipes::sqlite(),
            HostedLibraryRecipes::brotli(), HostedLibraryRecipes::libwebp(),
            HostedLibraryRecipes::gmp()};
}

TEST(HostedLibraryRecipes, PinTheServedArchivesUnderNamesNoOtherRecipeUses)
{
    // One prefix takes recipes of both families: a shared name would put two libraries in one
    // source folder and one licence folder.
    std::set<QString> names;
    for (const LibraryRecipe &recipe :
         {StaticLibraryRecipes::zlib(), StaticLibraryRecipes::zstd(), StaticLibraryRecipes::bzip2(),
          StaticLibraryRecipes::libpng(), StaticLibraryRecipes::jpeg(), StaticLibraryRecipes::zip(),
          StaticLibraryRecipes::freetype()}) {
        names.insert(recipe.package.name);
    }
    // ICU and the PostgreSQL client are built in a prefix of their own by the tests (their real
    // build takes minutes), but one release prefix takes them beside the others.
    std::vector<LibraryRecipe> recipes = hostedRecipes();
    recipes.push_back(HostedLibraryRecipes::icu());
    recipes.push_back(PostgreSQLLibraryRecipe::libpq());
    for (const LibraryRecipe &recipe : recipes) {
        EXPECT_TRUE(names.insert(recipe.package.name).second) << recipe.package.name.toStdString();
    }

    BuildSourceOrigin sources;
    if (!sources.ok()) {
        GTEST_SKIP() << sources.problem().toStdString();
    }
    for (const LibraryRecipe &recipe : recipes) {
        SCOPED_TRACE(recipe.package.name.toStdString());
        const QUrl url(recipe.package.url);
        EXPECT_EQ(url.host(), StaticLibraryRecipes::debianArchiveHost);
        const QByteArray archive = sources.archive(url.path());
        ASSERT_FALSE(archive.isEmpty());
        EXPECT_EQ(Sha256::hexDigest(archive), recipe.package.digest);
        EXPECT_LE(archive.size(), recipe.package.maximumBytes);
    }
}

/// The libraries other platforms take prebuilt, built for real into one prefix from their pinned
/// archives.
class HostedLibraryPrefix : public test::RealLibraryPrefixSuite<HostedLibraryPrefix>
{
public:
    // About 10 minutes on a busy eight-core machine; SQLite's amalgamation and GMP's configure take most of
    // it.
    static std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> recipes() { return hostedRecipes(); }
    static QString libraries() { return QStringLiteral("the hosted libraries"); }
};

TEST_F(HostedLibraryPrefix, HoldsEachLibraryStaticWithHeadersLicencesAndStaticFlags)
{
    const QString prefix = s_prefix->prefix();
    const QStringList archives = s_prefix->staticArchives();
    QStringList packages;
    QDirIterator entries(prefix, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QFileInfo entry(entries.next());
        const QString name = entry.fileName();
        if (name.endsWith(QLatin1String(".pc"))) {
            EXPECT_EQ(entry.path(), prefix + QStringLiteral("/lib/pkgconfig")) << name.toStdString();
            packages << entry.completeBaseName();
        }
    }
    EXPECT_EQ(archives.join(QLatin1Char(' ')).toStdString(),
              (QStringList{QStringLiteral("libbrotlicommon.a"), QStringLiteral("libbrotlidec.a"),
                           QStringLiteral("libbrotlienc.a"), QStringLiteral("libgmp.a"),
                           QStringLiteral("liblz4.a"), QStringLiteral("libonig.a"),
                           QStringLiteral("libsodium.a"), QStringLiteral("libsqlite3.a"),
                           QStringLiteral("libwebp.a"), QStringLiteral("libwebpdecoder.a"),
                           QStringLiteral("libwebpdemux.a"), QStringLiteral("libwebpmux.a")}
                   .join(QLatin1Char(' '))
                   .toStdString()));

    // Every pkg-config file answers static flags through the wrapper, starting at the prefix, and
    // names no library beyond the prefix's own and the C library's parts (a system library found
    // while configuring would be linked into PHP from outside the prefix).
    const std::set<QString> systemParts{QStringLiteral("-lm"), QStringLiteral("-lpthread"),
                                        QStringLiteral("-ldl"), QStringLiteral("-lrt")};
    for (const QString &package : packages) {
        SCOPED_TRACE(package.toStdString());
        const QStringList flags = s_prefix->pkgConfig({QStringLiteral("--libs"), package});
        EXPECT_EQ(flags.value(0), QStringLiteral("-L") + prefix + QStringLiteral("/lib"));
        for (const QString &flag : flags) {
            if (flag.startsWith(QLatin1String("-l")) && systemParts.count(flag) == 0) {
                EXPECT_TRUE(archives.contains(QStringLiteral("lib") + flag.mid(2) + QStringLiteral(".a")))
                    << flag.toStdString();
            }
        }
    }

    struct Case
    {
        const char *header;
        QStringList licences;
        const char *package;
        QStringList staticFlags;
    };
    const Case cases[] = {
        {"lz4.h", {QStringLiteral("lz4/LICENSE")}, "liblz4", {QStringLiteral("-llz4")}},
        {"sodium.h", {QStringLiteral("sodium/LICENSE")}, "libsodium", {QStringLiteral("-lsodium")}},
        {"oniguruma.h", {QStringLiteral("onig/COPYING")}, "oniguruma", {QStringLiteral("-lonig")}},
        {"sqlite3.h", {QStringLiteral("sqlite/LICENSE.md")}, "sqlite3", {QStringLiteral("-lsqlite3")}},
        // The decoder's private dependency only comes with a static answer.
        {"brotli/decode.h",
         {QStringLiteral("brotli/LICENSE")},
         "libbrotlidec",
         {QStringLiteral("-lbrotlidec"), QStringLiteral("-lbrotlicommon")}},
        {"brotli/encode.h",
         {QStringLiteral("brotli/LICENSE")},
         "libbrotlienc",
         {QStringLiteral("-lbrotlienc"), QStringLiteral("-lbrotlicommon")}},
        {"webp/decode.h",
         {QStringLiteral("webp/COPYING"), QStringLiteral("webp/PATENTS")},
         "libwebp",
         {QStringLiteral("-lwebp"), QStringLiteral("-lm")}},
        {"webp/demux.h", {}, "libwebpdemux", {QStringLiteral("-lwebpdemux"), QStringLiteral("-lwebp")}},
        {"webp/mux.h", {}, "libwebpmux", {QStringLiteral("-lwebpmux"), QStringLiteral("-lwebp")}},
        {"gmp.h",
         {QStringLiteral("gmp/COPYING.LESSERv3"), QStringLiteral("gmp/COPYINGv2"),
          QStringLiteral("gmp/COPYINGv3")},
         "gmp",
         {QStringLiteral("-lgmp")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_TRUE(QFileInfo::exists(prefix + QStringLiteral("/include/") + QString::fromLatin1(c.header)));
        for (const QString &licence : c.licences) {
            EXPECT_TRUE(QFileInfo::exists(prefix + QStringLiteral("/source-licenses/") + licence))
                << licence.toStdString();
        }
        const QString package = QString::fromLatin1(c.package);
        ASSERT_TRUE(packages.contains(package));
        const QStringList flags = s_prefix->pkgConfig({QStringLiteral("--libs"), package});
        for (const QString &flag : c.staticFlags) {
            EXPECT_TRUE(flags.contains(flag))
                << flag.toStdString() << " in " << flags.join(QLatin1Char(' ')).toStdString();
        }
    }
    for (const char *name : {"LZ4", "libsodium", "Oniguruma", "SQLite", "Brotli", "WebP", "GMP"}) {
        EXPECT_TRUE(s_prefix->progress().contains(QStringLiteral("Building PHP library: ") +
                                                  QString::fromLatin1(name) + QStringLiteral("\u2026")))
            << name;
    }
}

TEST_F(HostedLibraryPrefix, LinksAProgramThatNeedsNoLibraryOfThePrefixAtRunTime)
{
    const QStringList packages{
        QStringLiteral("liblz4"),     QStringLiteral("libsodium"),    QStringLiteral("oniguruma"),
        QStringLiteral("sqlite3"),    QStringLiteral("libbrotlidec"), QStringLiteral("libbrotlienc"),
        QStringLiteral("libwebpmux"), QStringLiteral("libwebpdemux"), QStringLiteral("gmp")};
    const QString program = s_prefix->buildProbe(R"(#include <stdio.h>
#include <string.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gmp.h>
#include <lz4.h>
#include <oniguruma.h>
#include <sodium.h>
#include <sqlite3.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/mux.h>
int main(void)
{
    const char text[] = "static static static static static static";
    uint8_t packed[256];
    size_t packedSize = sizeof packed;
    uint8_t unpacked[256];
    size_t unpackedSize = sizeof unpacked;
    if (BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, sizeof text,
                              (const uint8_t *)text, &packedSize, packed) != BROTLI_TRUE ||
        BrotliDecoderDecompress(packedSize, packed, &unpackedSize, unpacked) != BROTLI_DECODER_RESULT_SUCCESS ||
        unpackedSize != sizeof text || memcmp(text, unpacked, sizeof text) != 0) {
        return 1;
    }
    char lz4[256];
    char back[256];
    const int lz4Size = LZ4_compress_default(text, lz4, sizeof text, sizeof lz4);
    if (lz4Size <= 0 || LZ4_decompress_safe(lz4, back, lz4Size, sizeof back) != (int)sizeof text) {
        return 2;
    }
    if (sodium_init() < 0) {
        return 3;
    }
    unsigned char digest[crypto_generichash_BYTES];
    crypto_generichash(digest, sizeof digest, (const unsigned char *)text, sizeof text, NULL, 0);
    mpz_t power;
    mpz_init(power);
    mpz_ui_pow_ui(power, 2, 100);
    char *decimal = mpz_get_str(NULL, 10, power);
    if (strcmp(decimal, "1267650600228229401496703205376") != 0) {
        return 4;
    }
    sqlite3 *database = NULL;
    if (sqlite3_open(":memory:", &database) != SQLITE_OK ||
        sqlite3_exec(database, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", NULL, NULL, NULL) != SQLITE_OK) {
        return 5;
    }
    sqlite3_close(database);
    WebPMux *mux = WebPMuxNew();
    if (mux == NULL || WebPGetDemuxVersion() != WebPGetDecoderVersion()) {
        return 6;
    }
    WebPMuxDelete(mux);
    printf("%s %s %s %s %s %d %x %d\n", LZ4_versionString(), sodium_version_string(), onig_version(),
           sqlite3_libversion(), gmp_version, WebPGetDecoderVersion(), BrotliDecoderVersion(), sodium_init());
    return 0;
}
)",
                                                 packages);
    // sodium_init() answers 1 once the library is initialised.
    EXPECT_EQ(s_prefix->output(program, {}),
              QStringLiteral("1.9.4 1.0.18 6.9.8 3.40.1 6.2.1 66052 1000009 1"));
    const QString linked = s_prefix->output(QStringLiteral("/usr/bin/ldd"), {program});
    EXPECT_FALSE(linked.contains(s_prefix->prefix())) << linked.toStdString();
    EXPECT_TRUE(linked.contains(QLatin1String("libc.so"))) << "ldd read the program";
    // Brotli's pkg-config files also ask for a run path into the prefix.
    const QString dynamic =
        s_prefix->output(QStringLiteral("/usr/bin/readelf"), {QStringLiteral("-d"), program});
    EXPECT_FALSE(dynamic.contains(s_prefix->prefix())) << dynamic.toStdString();
}

} // namespace
} // namespace kiv
