// The package host the app records for a data root is the one the command line trusts, and only
// a record that no other user could have written is believed.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/DataRoot.h"
#include "core/foundation/KIVError.h"
#include "core/packages/trust/TrustedPackageOrigin.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

const PackageSource build{.origin = QUrl(QStringLiteral("https://packages.example/")),
                          .publicKey = QByteArray(32, '\1')};
const PackageSource developer{.origin = QUrl(QStringLiteral("https://kiv-dev-origin.localhost/")),
                              .publicKey = QByteArray(32, '\2')};

void writeRecord(const DataRoot &root, const QByteArray &content, mode_t mode = 0600)
{
    QFile file(root.packageOrigin());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    ASSERT_EQ(chmod(QFile::encodeName(root.packageOrigin()).constData(), mode), 0);
}

/// The sentence of the refusal, or empty when the record was believed.
QString refusal(const DataRoot &root)
{
    try {
        TrustedPackageOrigin::trusted(root, build);
        return {};
    } catch (const KIVError &error) {
        return error.message();
    }
}

TEST(TrustedPackageOrigin, TheRecordedHostReplacesTheBuildsUntilItIsForgotten)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const DataRoot root(folder.path());
    EXPECT_EQ(TrustedPackageOrigin::trusted(root, build), build) << "nothing recorded";

    TrustedPackageOrigin::record(root, developer);
    EXPECT_EQ(TrustedPackageOrigin::trusted(root, build), developer);
    struct stat status = {};
    ASSERT_EQ(stat(QFile::encodeName(root.packageOrigin()).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    TrustedPackageOrigin::forget(root);
    EXPECT_EQ(TrustedPackageOrigin::trusted(root, build), build);
    EXPECT_NO_THROW(TrustedPackageOrigin::forget(root)) << "forgetting twice";
}

TEST(TrustedPackageOrigin, RefusesRecordsOthersCouldHaveWrittenOrOutOfShape)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0) << "the same rules for an ordinary user";
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const DataRoot root(folder.path());
    TrustedPackageOrigin::record(root, developer);
    QFile recorded(root.packageOrigin());
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    const QByteArray good = recorded.readAll();
    recorded.close();

    struct Case
    {
        const char *label;
        QByteArray content;
        mode_t mode;
        const char *reason;
    };
    const Case cases[] = {
        {"group-writable", good, 0620, "writable by you alone"},
        {"writable by everyone", good, 0602, "writable by you alone"},
        {"not JSON", "{", 0600, "https root URL"},
        {"plain http",
         R"({"origin":"http://a.example/","publicKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})", 0600,
         "https root URL"},
        {"origin with a path",
         R"({"origin":"https://a.example/x/","publicKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})",
         0600, "https root URL"},
        {"short key", R"({"origin":"https://a.example/","publicKey":"AQEB"})", 0600, "32-byte"},
        {"too large", QByteArray(20'000, ' '), 0600, "too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        writeRecord(root, c.content, c.mode);
        const QString sentence = refusal(root);
        EXPECT_TRUE(sentence.startsWith(QStringLiteral("The package origin record ") + root.packageOrigin()))
            << sentence.toStdString();
        EXPECT_TRUE(sentence.contains(QLatin1StringView(c.reason))) << sentence.toStdString();
    }

    writeRecord(root, good);
    const QString planted = folder.filePath(QStringLiteral("planted.json"));
    ASSERT_TRUE(QFile::rename(root.packageOrigin(), planted));
    ASSERT_TRUE(QFile::link(planted, root.packageOrigin()));
    EXPECT_TRUE(refusal(root).contains(QLatin1StringView("symbolic link"))) << refusal(root).toStdString();

    ASSERT_TRUE(QFile::remove(root.packageOrigin()));
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("package-origin.json")));
    EXPECT_TRUE(refusal(root).contains(QLatin1StringView("regular file"))) << refusal(root).toStdString();
}

TEST(TrustedPackageOrigin, RefusesARecordOfAnotherUser)
{
    if (!test::isRoot()) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const DataRoot root(folder.path());
    TrustedPackageOrigin::record(root, developer);
    ASSERT_EQ(chown(QFile::encodeName(root.packageOrigin()).constData(), 65534, 65534), 0);
    EXPECT_TRUE(refusal(root).contains(QLatin1StringView("must belong to you")))
        << refusal(root).toStdString();
}

} // namespace
} // namespace kiv
