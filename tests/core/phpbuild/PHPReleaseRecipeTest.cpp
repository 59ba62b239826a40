#include "core/phpbuild/PHPReleaseRecipe.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "BuildSourceOrigin.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SyncWait.h"
#include "core/phpbuild/HTTPLibraryRecipes.h"
#include "core/phpbuild/PHPBuildArchive.h"
#include "core/phpbuild/PHPBundleBuild.h"
#include "core/phpbuild/PHPConfigureArguments.h"
#include "core/phpbuild/PHPSourcePatches.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using test::BuildSourceOrigin;

using test::failure;

QString names(const std::vector<PHPReleaseRecipe::PECLSource> &rows)
{
    QStringList list;
    for (const auto &row : rows) {
        list << row.name + QLatin1Char(' ') + row.version;
    }
    return list.join(QStringLiteral(", "));
}

TEST(PHPReleaseRecipe, PECLRowsByVersion)
{
    PHPReleaseRecipe full;
    full.peclSources = PHPReleaseRecipe::debianPECLSources();
    // A later PECL IMAP row shows where the rule of rows for later lines puts it.
    PHPReleaseRecipe withImap = full;
    withImap.peclSources.push_back({.name = QStringLiteral("imap"),
                                    .version = QStringLiteral("1.0.3"),
                                    .fromVersion = QStringLiteral("8.4")});
    withImap.peclSources.push_back({.name = QStringLiteral("sqlsrv"), .version = QStringLiteral("5.13.3")});
    const QString debian = QStringLiteral(
        "apcu 5.1.22, redis 5.3.7, igbinary 3.2.13, msgpack 2.2.0RC2, imagick 3.7.0, mongodb 1.15.0");
    struct Case
    {
        const char *version;
        const PHPReleaseRecipe &recipe;
        QString rows;
    };
    const Case cases[] = {
        {"8.2.32", full, debian},
        {"8.4.12", full, debian},
        {"8.6.0alpha1", full, QStringLiteral("mongodb 1.15.0")},
        {"8.6.0", full, debian},
        {"8.3.20", withImap, debian + QStringLiteral(", sqlsrv 5.13.3")},
        {"8.4.0RC1", withImap, debian + QStringLiteral(", imap 1.0.3, sqlsrv 5.13.3")},
        {"8.6.0RC2", withImap, QStringLiteral("mongodb 1.15.0")},
        {"8.2.32", PHPReleaseRecipe::debianSources(), QStringLiteral("apcu 5.1.22")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(names(c.recipe.peclSourcesFor(QString::fromLatin1(c.version))), c.rows);
    }

    EXPECT_EQ(PHPBundleBuild::previewProfileNotice(QStringLiteral("8.6.0beta1")),
              QStringLiteral("Using the PHP 8.6 preview profile. Unavailable extensions: apcu, igbinary, "
                             "imagick, imap, msgpack, pdo_sqlsrv, redis, sqlsrv."));
    EXPECT_EQ(PHPBundleBuild::previewProfileNotice(QStringLiteral("8.6.0")), QString());
    EXPECT_EQ(PHPBundleBuild::previewProfileNotice(QStringLiteral("8.4.12")), QString());
}

/// The full Debian recipe configures the full argument list less what no reachable source builds,
/// with glibc's iconv; everything else keeps its place.
TEST(PHPReleaseRecipe, FullDebianRecipeConfiguresTheFullListLessWhatNoSourceBuilds)
{
    const PHPReleaseRecipe recipe = PHPReleaseRecipe::debianFull();
    for (const QString &version : {QStringLiteral("8.2.32"), QStringLiteral("8.4.12")}) {
        SCOPED_TRACE(version.toStdString());
        const QStringList full = PHPConfigureArguments::configureArguments(version, QStringLiteral("/p"),
                                                                           QStringLiteral("/o"), true);
        QStringList expected;
        for (const QString &argument : full) {
            const QString name = argument.section(QLatin1Char('='), 0, 0);
            if (name == QLatin1String("--with-iconv")) {
                expected << QStringLiteral("--with-iconv");
            } else if (!QStringList{QStringLiteral("--with-avif"), QStringLiteral("--enable-zstd"),
                                    QStringLiteral("--enable-lz4"), QStringLiteral("--with-lz4-includedir"),
                                    QStringLiteral("--enable-sqlsrv"), QStringLiteral("--with-pdo_sqlsrv"),
                                    QStringLiteral("--with-mongodb-zstd"),
                                    QStringLiteral("--with-mongodb-zlib")}
                            .contains(name)) {
                expected << argument;
            }
        }
        EXPECT_EQ(recipe.configureArguments(version, QStringLiteral("/p"), QStringLiteral("/o")), expected);
        EXPECT_EQ(full.size() - expected.size(), 8);
    }
    EXPECT_TRUE(recipe.parityLibraries && recipe.parityCheck && recipe.parityPatches);
    EXPECT_EQ(recipe.moduleVersions(QStringLiteral("8.2.32")),
              (std::map<QString, QString>{{QStringLiteral("intl"), QStringLiteral("8.2.32")},
                                          {QStringLiteral("sodium"), QStringLiteral("8.2.32")},
                                          {QStringLiteral("xdebug"), QStringLiteral("3.2.0")}}));
}

// curl decodes Brotli exactly when Brotli's archives are in the prefix before it.
TEST(PHPReleaseRecipe, CurlUsesTheBrotliThatTheFullRecipeBuildsBeforeIt)
{
    const ManagedPHPDependencyBuilder::StepContext context{.prefix = QStringLiteral("/p"),
                                                           .source =
                                                               QStringLiteral("/w/source-curl/curl-7.88.1"),
                                                           .directory = QStringLiteral("/w"),
                                                           .jobs = QStringLiteral("2"),
                                                           .compilerLauncher = {}};
    const auto configure = [&context](const ManagedPHPDependencyBuilder::LibraryRecipe &curl) {
        QStringList words;
        for (const ManagedPHPDependencyBuilder::Step &step : curl.steps(context)) {
            words << step.arguments;
            if (const auto libraries = step.extra.find(QStringLiteral("LIBS"));
                libraries != step.extra.end()) {
                words << libraries->second;
            }
        }
        return words;
    };
    const PHPReleaseRecipe full = PHPReleaseRecipe::debianFull();
    std::optional<std::size_t> brotli;
    std::optional<std::size_t> curl;
    for (std::size_t index = 0; index < full.libraries.size(); ++index) {
        const QString &name = full.libraries[index].package.name;
        if (name == QLatin1String("brotli")) {
            brotli = index;
        } else if (name == QLatin1String("curl")) {
            curl = index;
        }
    }
    ASSERT_TRUE(brotli && curl && *brotli < *curl);
    const QStringList withBrotli = configure(full.libraries[*curl]);
    EXPECT_TRUE(withBrotli.contains(QStringLiteral("--with-brotli=/p")));
    EXPECT_FALSE(withBrotli.contains(QStringLiteral("--without-brotli")));
    EXPECT_TRUE(withBrotli.contains(QStringLiteral("-L/p/lib -lbrotlicommon -lz -lresolv")));

    const QStringList without = configure(HTTPLibraryRecipes::curl());
    EXPECT_TRUE(without.contains(QStringLiteral("--without-brotli")));
    EXPECT_TRUE(without.contains(QStringLiteral("-L/p/lib -lz -lresolv")));
}

class PHPReleaseRecipeSources : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_sources.ok()) {
            GTEST_SKIP() << m_sources.problem().toStdString();
        }
    }

    BuildSourceOrigin m_sources;
    QTemporaryDir m_work;
};

TEST_F(PHPReleaseRecipeSources, EveryPECLRowIsDebiansArchiveWithItsTopFolder)
{
    const std::vector<PHPReleaseRecipe::PECLSource> rows = PHPReleaseRecipe::debianPECLSources();
    for (const PHPReleaseRecipe::PECLSource &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        const QUrl url(row.url);
        EXPECT_TRUE(PHPBuildHosts::upstream().allows(url));
        const QByteArray archive = m_sources.archive(url.path());
        ASSERT_FALSE(archive.isEmpty()) << "the test kit serves " << url.path().toStdString();
        EXPECT_EQ(Sha256::hexDigest(archive), row.sha256);
        EXPECT_LE(archive.size(), 8'000'000) << "the build's limit per PECL archive";

        const QString file = m_work.filePath(row.name + QStringLiteral(".archive"));
        test::writeFile(file, archive);
        const QString unpacked = m_work.filePath(QStringLiteral("sources/") + row.name);
        // Imagick's release archive stores php_imagemagick_version_defs.h twice, the same file.
        syncWait(PHPBuildArchive::unpack(file, unpacked, 512'000'000, {}));
        EXPECT_TRUE(
            QFileInfo::exists(unpacked + QLatin1Char('/') + row.topDirectory + QStringLiteral("/config.m4")));
    }
    EXPECT_TRUE(QFileInfo::exists(m_work.filePath(QStringLiteral(
        "sources/mongodb/mongodb-1.15.0/src/libmongoc/src/libmongoc/src/mongoc/mongoc-client.c"))))
        << "the MongoDB driver carries its C driver";

    // Debian's Imagick release passes the version patch as it is.
    const QString tree = m_work.filePath(QStringLiteral("php"));
    QFile unpackedHeader(m_work.filePath(QStringLiteral("sources/imagick/imagick-3.7.0/php_imagick.h")));
    ASSERT_TRUE(unpackedHeader.open(QIODevice::ReadOnly));
    const QByteArray header = unpackedHeader.readAll();
    ASSERT_TRUE(header.contains("#define PHP_IMAGICK_VERSION"));
    test::writeFile(tree + QStringLiteral("/ext/imagick/php_imagick.h"), header);
    test::writeFile(tree + QStringLiteral("/ext/imap/config.m4"), {});
    EXPECT_EQ(failure([&] { PHPSourcePatches::patchParityExtensions(tree, QStringLiteral("8.2.32"), rows); }),
              QString());
}

} // namespace
} // namespace kiv
