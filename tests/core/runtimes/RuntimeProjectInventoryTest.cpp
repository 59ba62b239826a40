#include "core/runtimes/RuntimeProjectInventory.h"

#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/DataRoot.h"
#include "core/foundation/KIVError.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

struct FileState
{
    mode_t mode = 0;
    timespec modified{};
    ino_t inode = 0;
};

FileState stateOf(const QString &path)
{
    struct stat info = {};
    EXPECT_EQ(lstat(QFile::encodeName(path).constData(), &info), 0);
    return {info.st_mode & 07777, info.st_mtim, info.st_ino};
}

QString loadFailure(const DataRoot &root)
{
    try {
        RuntimeProjectInventory::load(root);
    } catch (const KIVError &error) {
        return error.message();
    }
    return QStringLiteral("loaded");
}

void writeInventoryFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class RuntimeInventoryFile : public testing::Test
{
protected:
    QTemporaryDir m_folder;
    DataRoot m_root{m_folder.filePath(QStringLiteral("data"))};
    RuntimeProjectInventory m_inventory{
        {{RuntimeFamily::php, "8.2.29", "/usr/bin/php8.2", "System", true}},
        std::nullopt,
        {{"lts/iron", "20"}},
    };
};

TEST_F(RuntimeInventoryFile, WritesCompactSortedJsonOnlyWhenItChanges)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0); // modes matter only to a user they bind
    }
    m_inventory.save(m_root);
    QFile file(m_root.runtimeInventory());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(),
              R"({"installations":[{"executablePath":"\/usr\/bin\/php8.2","family":"php","isDefault":true,)"
              R"("source":"System","version":"8.2.29"}],"nodeAliases":{"lts\/iron":"20"}})");
    const FileState first = stateOf(m_root.runtimeInventory());
    EXPECT_EQ(first.mode, 0600U);

    ASSERT_EQ(chmod(QFile::encodeName(m_root.runtimeInventory()).constData(), 0644), 0);
    m_inventory.save(m_root);
    const FileState second = stateOf(m_root.runtimeInventory());
    EXPECT_EQ(second.mode, 0600U);
    EXPECT_EQ(second.inode, first.inode) << "the unchanged file was rewritten";
    EXPECT_EQ(second.modified.tv_nsec, first.modified.tv_nsec);

    m_inventory.composerPath = QStringLiteral("/c/composer.phar");
    m_inventory.save(m_root);
    EXPECT_NE(stateOf(m_root.runtimeInventory()).inode, first.inode);
    EXPECT_EQ(RuntimeProjectInventory::load(m_root), m_inventory);
}

TEST_F(RuntimeInventoryFile, ExplainsWhatToDoWhenItCannotBeLoaded)
{
    EXPECT_EQ(loadFailure(m_root),
              "Open KIV once to discover installed runtimes. Terminal commands then work "
              "even while KIV is closed.");
    m_inventory.save(m_root);
    writeInventoryFile(m_root.runtimeInventory(), R"({"installations":[]})");
    EXPECT_TRUE(loadFailure(m_root).startsWith(
        "KIV's runtime inventory could not be read. Open KIV and refresh Runtimes. "));
    writeInventoryFile(m_root.runtimeInventory(), R"({"installations":[],"nodeAliases":{},"x":1})");
    EXPECT_EQ(loadFailure(m_root), "loaded");
    EXPECT_FALSE(RuntimeProjectInventory::load(m_root).composerPath);
    writeInventoryFile(m_root.runtimeInventory(), QByteArray(1'048'577, ' '));
    EXPECT_TRUE(loadFailure(m_root).startsWith("KIV's runtime inventory could not be read."));
}

TEST_F(RuntimeInventoryFile, IsNeverSavedLargerThanTheTerminalCommandsRead)
{
    m_inventory.save(m_root);
    const FileState saved = stateOf(m_root.runtimeInventory());
    RuntimeProjectInventory large = m_inventory;
    large.composerPath = QStringLiteral("/") + QString(1'048'576, u'c');
    try {
        large.save(m_root);
        ADD_FAILURE() << "saved";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(),
                  "The runtime inventory is too large to save: runtime-inventory.json may hold at "
                  "most 1048576 bytes, the most KIV's terminal commands read.");
    }
    EXPECT_EQ(stateOf(m_root.runtimeInventory()).inode, saved.inode);
    EXPECT_EQ(RuntimeProjectInventory::load(m_root), m_inventory);
}

} // namespace
} // namespace kiv
