// The modules the programs open on first use: where one is missing or is no such module, the
// loader's sentence names its file; a failed open is tried again; a linked implementation is used
// without looking for the module at all.
#include "platform/modules/ModuleLoader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/crypto/Cryptography.h"
#include "platform/modules/LinkedOrModule.h"
#include "platform/openssl/OpenSslCryptography.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString cryptographyModule = QString::fromUtf8(KIV_OPENSSL_MODULE);

void expectOneSentence(const QString &sentence)
{
    EXPECT_TRUE(sentence.endsWith(u'.')) << sentence.toStdString();
    EXPECT_FALSE(sentence.contains(u".."_s)) << sentence.toStdString();
    EXPECT_FALSE(sentence.contains(u'\n')) << sentence.toStdString();
}

TEST(ModuleLoader, NamesTheModuleFileItCannotOpen)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString notAModule = folder.filePath(u"kiv-openssl.so"_s);
    QFile file(notAModule);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a shared library\n");
    file.close();
    struct Case
    {
        const char *name;
        QStringList locations;
        const char *interfaceId;
        QString sentenceStart;
    };
    const Case cases[] = {
        {"missing",
         {folder.filePath(u"lib/kiv/kiv-openssl.so"_s)},
         KIV_CRYPTOGRAPHY_IID,
         u"The cryptography module kiv-openssl.so is not installed."_s},
        {"not a module",
         {folder.filePath(u"elsewhere.so"_s), notAModule},
         KIV_CRYPTOGRAPHY_IID,
         u"The cryptography module %1 could not be opened: "_s.arg(notAModule)},
        {"another module",
         {cryptographyModule},
         "org.kiv.SomethingElse/1",
         u"The cryptography module %1 could not be opened: it is another module."_s.arg(cryptographyModule)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModuleLoader loader(u"kiv-openssl.so"_s, u"cryptography module"_s, c.interfaceId, c.locations);
        EXPECT_EQ(loader.instance(), nullptr);
        EXPECT_TRUE(loader.failure().startsWith(c.sentenceStart)) << loader.failure().toStdString();
        expectOneSentence(loader.failure());
    }
}

TEST(ModuleLoader, TriesAFailedOpenAgainAndKeepsWhatItOpened)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkpath(u"lib/kiv"_s));
    const QString location = folder.filePath(u"lib/kiv/kiv-openssl.so"_s);
    ModuleLoader loader(u"kiv-openssl.so"_s, u"cryptography module"_s, KIV_CRYPTOGRAPHY_IID, {location});
    EXPECT_EQ(loader.instance(), nullptr);
    EXPECT_FALSE(loader.failure().isEmpty());

    ASSERT_TRUE(QFile::copy(cryptographyModule, location));
    QObject *opened = loader.instance();
    ASSERT_NE(opened, nullptr) << loader.failure().toStdString();
    EXPECT_TRUE(loader.failure().isEmpty());
    const Cryptography *cryptography = qobject_cast<Cryptography *>(opened);
    ASSERT_NE(cryptography, nullptr);
    const std::unique_ptr<Cryptography::Digest> digest = cryptography->sha256();
    digest->add("abc");
    EXPECT_EQ(digest->finish().toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    ASSERT_TRUE(QFile::remove(location));
    EXPECT_EQ(loader.instance(), opened) << "an opened module stays open";
}

TEST(ModuleLoader, LooksBesideTheProgramThenInItsOwnBuildTree)
{
    const QString program = QFileInfo(QFile::symLinkTarget(u"/proc/self/exe"_s)).absolutePath();
    const QStringList locations = ModuleLoader::locationsOf(u"kiv-openssl.so"_s);
    ASSERT_EQ(locations.size(), 3);
    EXPECT_EQ(locations[0], QDir::cleanPath(program + u"/"_s + QString::fromUtf8(KIV_INSTALLED_MODULES) +
                                            u"/kiv-openssl.so"_s));
    EXPECT_EQ(locations[1],
              QDir::cleanPath(program + u"/"_s + QString::fromUtf8(KIV_INSTALLED_MODULES_FROM_INTERNAL) +
                              u"/kiv-openssl.so"_s));
    EXPECT_EQ(QFileInfo(locations[2]).canonicalFilePath(), QFileInfo(cryptographyModule).canonicalFilePath());
}

TEST(LinkedOrModule, ThrowsTheSentenceUntilAnImplementationIsLinked)
{
    LinkedOrModule<Cryptography> implementation(u"kiv-not-built.so"_s, u"cryptography module"_s);
    try {
        implementation.get();
        ADD_FAILURE() << "no module to open";
    } catch (const ModuleUnavailable &unavailable) {
        EXPECT_STREQ(unavailable.what(), "The cryptography module kiv-not-built.so is not installed.");
    }
    const OpenSslCryptography linked;
    implementation.link(linked);
    EXPECT_EQ(&implementation.get(), &linked);
}

} // namespace
} // namespace kiv
