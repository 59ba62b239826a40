#include "core/routing/WebToolVersionMetadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/routing/VersionInventoryFile.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QString messageOf(const std::function<void()> &work)
{
    try {
        work();
    } catch (const KIVError &error) {
        return error.message();
    }
    return {};
}

class WebToolVersionMetadataTest : public ::testing::Test
{
protected:
    void SetUp() override { writeBytes(caddy, "program"); }

    QTemporaryDir folder;
    QString caddy = folder.filePath(u"caddy"_s);
    QString receipt = caddy + u".version.json"_s;
};

TEST_F(WebToolVersionMetadataTest, RoundTripsACompactReceipt)
{
    WebToolVersionMetadata::save(WebTool::caddy, u"v2.11.7"_s, caddy);
    EXPECT_EQ(WebToolVersionMetadata::load(WebTool::caddy, caddy), u"2.11.7"_s);

    QFile file(receipt);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(
        bytes.startsWith(R"({"schemaVersion":1,"tool":"caddy","version":"2.11.7","identity":{"device":)"));
    EXPECT_FALSE(bytes.contains('\n'));
}

TEST_F(WebToolVersionMetadataTest, BelievesNoReceiptThatNoLongerFits)
{
    WebToolVersionMetadata::save(WebTool::caddy, u"2.11.7"_s, caddy);
    QFile file(receipt);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto original = nlohmann::ordered_json::parse(file.readAll().toStdString());
    file.close();

    struct Case
    {
        const char *label;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"executable touched",
         [&] {
             const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(caddy).constData(), times, 0), 0);
         }},
        {"schema 2",
         [&] {
             auto changed = original;
             changed["schemaVersion"] = 2;
             writeBytes(receipt, QByteArray::fromStdString(changed.dump()));
         }},
        {"another tool",
         [&] {
             auto changed = original;
             changed["tool"] = "mkcert";
             writeBytes(receipt, QByteArray::fromStdString(changed.dump()));
         }},
        {"receipt is a link",
         [&] {
             const QString real = folder.filePath(u"real.json"_s);
             writeBytes(real, QByteArray::fromStdString(original.dump()));
             QFile::remove(receipt);
             ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(receipt).constData()),
                       0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        writeBytes(caddy, "program");
        WebToolVersionMetadata::save(WebTool::caddy, u"2.11.7"_s, caddy);
        c.change();
        EXPECT_EQ(WebToolVersionMetadata::load(WebTool::caddy, caddy), std::nullopt);
        QFile::remove(receipt);
    }
}

TEST_F(WebToolVersionMetadataTest, RecordsOnlyReleasesOfRegularFiles)
{
    const QString link = folder.filePath(u"linked"_s);
    ASSERT_EQ(::symlink(QFile::encodeName(caddy).constData(), QFile::encodeName(link).constData()), 0);
    const QString refusal = u"The installed tool's version could not be recorded safely."_s;
    EXPECT_EQ(messageOf([&] { WebToolVersionMetadata::save(WebTool::caddy, u"(devel)"_s, caddy); }), refusal);
    EXPECT_EQ(messageOf([&] { WebToolVersionMetadata::save(WebTool::caddy, u"2.11.7"_s, link); }), refusal);
    EXPECT_FALSE(QFile::exists(receipt));
}

TEST_F(WebToolVersionMetadataTest, ReadsMetadataUpToItsLimit)
{
    const QString path = folder.filePath(u"metadata"_s);
    writeBytes(path, QByteArray(100, 'x'));
    EXPECT_EQ(VersionInventoryFile::read(path, 100).size(), 100);
    EXPECT_EQ(messageOf([&] { VersionInventoryFile::read(path, 99); }),
              u"Version metadata is not a bounded regular file."_s);
    EXPECT_EQ(messageOf([&] { VersionInventoryFile::read(path, 128'000'001); }),
              u"Version metadata size limit is invalid."_s);
    EXPECT_EQ(messageOf([&] { VersionInventoryFile::read(folder.filePath(u"missing"_s), 100); }),
              u"Version metadata could not be opened safely."_s);
}

} // namespace
} // namespace kiv
