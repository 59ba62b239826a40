// The service account reaches exactly what its server needs, checked by the kernel itself: each
// probe runs as the account through setpriv. Only root hands folders to another account.
#include "core/services/processes/ServiceAccountAccess.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

uid_t ownerOf(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_uid : ~0u;
}

class ServiceAccountAccessTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!test::isRoot()) {
            GTEST_SKIP() << "only root hands folders to another account";
        }
        const auto found = ServiceAccount::find(ServiceAccount::name);
        ASSERT_TRUE(found) << "scripts/install-deps.sh creates the account";
        m_account = *found;
        ASSERT_TRUE(QDir().mkpath(m_top.filePath(u"instance/data/base"_s)));
        QFile::setPermissions(m_top.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup);
        QFile::setPermissions(m_top.filePath(u"instance"_s),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        write(u"instance/secret"_s);
        write(u"instance/service.conf"_s);
        write(u"instance/data/base/table"_s);
    }
    void write(const QString &name)
    {
        QFile file(m_top.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    /// Whether `program` succeeds when the account runs it.
    bool asAccount(const QStringList &program) const
    {
        QStringList arguments = {u"--reuid="_s + QString::number(m_account.uid),
                                 u"--regid="_s + QString::number(m_account.gid), u"--clear-groups"_s,
                                 u"--"_s};
        return QProcess::execute(u"/usr/bin/setpriv"_s, arguments + program) == 0;
    }

    QTemporaryDir m_top;
    ServiceAccount::Identity m_account;
};

TEST_F(ServiceAccountAccessTest, HandsOverTheFolderWithoutFollowingALinkInside)
{
    const QString data = m_top.filePath(u"instance/data"_s);
    ASSERT_TRUE(QFile::link(m_top.filePath(u"instance/secret"_s), data + u"/escape"_s));
    ServiceAccountAccess::handOver(data, m_account);
    for (const QString &inside : {data, data + u"/base"_s, data + u"/base/table"_s, data + u"/escape"_s}) {
        EXPECT_EQ(ownerOf(inside), m_account.uid) << inside.toStdString();
    }
    EXPECT_EQ(ownerOf(m_top.filePath(u"instance/secret"_s)), 0u);
    EXPECT_EQ(ownerOf(m_top.filePath(u"instance"_s)), 0u);
}

TEST_F(ServiceAccountAccessTest, TheAccountPassesToItsFilesAndReadsNothingElse)
{
    const QString instance = m_top.filePath(u"instance"_s);
    EXPECT_FALSE(asAccount({u"/usr/bin/test"_s, u"-r"_s, instance + u"/service.conf"_s}));

    ServiceAccountAccess::handOver(instance + u"/data"_s, m_account);
    ServiceAccountAccess::allowPassage(instance + u"/data"_s, m_account);
    ServiceAccountAccess::allowReading(instance + u"/service.conf"_s, m_account);
    EXPECT_TRUE(asAccount({u"/usr/bin/touch"_s, instance + u"/data/base/new"_s}));
    EXPECT_TRUE(asAccount({u"/usr/bin/test"_s, u"-r"_s, instance + u"/service.conf"_s}));
    // Passage only: the folders above cannot be listed or written, the neighbours not read.
    EXPECT_FALSE(asAccount({u"/usr/bin/ls"_s, instance}));
    EXPECT_FALSE(asAccount({u"/usr/bin/touch"_s, instance + u"/new"_s}));
    EXPECT_FALSE(asAccount({u"/usr/bin/test"_s, u"-r"_s, instance + u"/secret"_s}));
    // What the owning group may do stays as it was.
    EXPECT_EQ(QFile::permissions(m_top.path()) & (QFileDevice::ReadGroup | QFileDevice::WriteGroup),
              QFileDevice::ReadGroup);

    // Granting again changes nothing and fails nothing.
    ServiceAccountAccess::allowPassage(instance + u"/data"_s, m_account);
    EXPECT_TRUE(asAccount({u"/usr/bin/test"_s, u"-r"_s, instance + u"/service.conf"_s}));
}

TEST_F(ServiceAccountAccessTest, GivesTheSocketFolderToTheAccountAndRefusesALinkInItsPlace)
{
    const QString folder = m_top.filePath(u"kiv-1A2B3C4D"_s);
    ServiceAccountAccess::ensureSocketFolder(folder, m_account);
    EXPECT_EQ(ownerOf(folder), m_account.uid);
    EXPECT_EQ(QFile::permissions(folder) & 0x0077, QFileDevice::Permissions());
    ServiceAccountAccess::ensureSocketFolder(folder, m_account);

    const QString link = m_top.filePath(u"link"_s);
    ASSERT_TRUE(QFile::link(m_top.filePath(u"instance"_s), link));
    EXPECT_THROW(ServiceAccountAccess::ensureSocketFolder(link, m_account), KIVError);
    EXPECT_EQ(ownerOf(m_top.filePath(u"instance"_s)), 0u);
}

} // namespace
} // namespace kiv
