#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/foundation/KIVError.h"
#include "core/projects/ProjectEnvironmentSnapshot.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString linkOrUnreadable = u"The project's .env must be a readable regular file, not a symlink."_s;
const QString notRegularOrTooBig = u"The project's .env must be a regular file smaller than 1 MB."_s;
const QString folderGone = u"The project folder is no longer available."_s;
const QString changedAfterReview =
    u"The project's .env changed after review. No variables were replaced; review provisioning again."_s;

class ProjectEnvironmentSnapshotTest : public ::testing::Test
{
protected:
    QString project() const { return m_folder.filePath(u"project"_s); }
    QString environment() const { return project() + u"/.env"_s; }

    void SetUp() override { ASSERT_TRUE(QDir().mkpath(project())); }

    QByteArray contents() const
    {
        QFile file(environment());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString readRefusal() const
    {
        try {
            ProjectEnvironmentSnapshot::read(project());
        } catch (const KIVError &error) {
            return error.message();
        }
        return {};
    }

    QString writeRefusal(const ProjectEnvironmentSnapshot &snapshot, const QByteArray &bytes) const
    {
        try {
            snapshot.write(bytes, project());
        } catch (const KIVError &error) {
            return error.message();
        }
        return {};
    }

    /// The names in the project folder other than `.env`: a refused write leaves no staged file.
    QStringList strayFiles() const
    {
        QStringList names = QDir(project()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        names.removeAll(u".env"_s);
        return names;
    }

    QTemporaryDir m_folder;
};

TEST_F(ProjectEnvironmentSnapshotTest, ReadsBytesIdentityAndPermissions)
{
    const ProjectEnvironmentSnapshot missing = ProjectEnvironmentSnapshot::read(project());
    EXPECT_EQ(missing, ProjectEnvironmentSnapshot{});
    EXPECT_EQ(missing.permissions, 0600);

    test::writeFile(environment(), "A=1\n", 0640);
    const ProjectEnvironmentSnapshot snapshot = ProjectEnvironmentSnapshot::read(project());
    EXPECT_EQ(snapshot.data, QByteArray("A=1\n"));
    EXPECT_EQ(snapshot.permissions, 0640);
    struct stat status = {};
    ASSERT_EQ(stat(QFile::encodeName(environment()).constData(), &status), 0);
    EXPECT_EQ(snapshot.identity, u"%1:%2:%3:%4"_s.arg(status.st_dev)
                                     .arg(status.st_ino)
                                     .arg(status.st_mtim.tv_sec)
                                     .arg(status.st_mtim.tv_nsec));
}

TEST_F(ProjectEnvironmentSnapshotTest, RefusesLinksOtherKindsAndFilesOverOneMebibyte)
{
    test::writeFile(m_folder.filePath(u"elsewhere.env"_s), "A=1\n");
    ASSERT_EQ(symlink(QFile::encodeName(m_folder.filePath(u"elsewhere.env"_s)).constData(),
                      QFile::encodeName(environment()).constData()),
              0);
    EXPECT_EQ(readRefusal(), linkOrUnreadable);

    ASSERT_TRUE(QFile::remove(environment()));
    ASSERT_TRUE(QDir().mkdir(environment()));
    EXPECT_EQ(readRefusal(), notRegularOrTooBig);
    ASSERT_TRUE(QDir().rmdir(environment()));

    test::writeFile(environment(), QByteArray(ProjectEnvironmentSnapshot::largestFile, 'x'));
    EXPECT_EQ(ProjectEnvironmentSnapshot::read(project()).data->size(),
              ProjectEnvironmentSnapshot::largestFile);
    test::writeFile(environment(), QByteArray(ProjectEnvironmentSnapshot::largestFile + 1, 'x'));
    EXPECT_EQ(readRefusal(), notRegularOrTooBig);
}

TEST_F(ProjectEnvironmentSnapshotTest, RefusesAProjectFolderThatIsItselfALinkButFollowsLinksHigherUp)
{
    test::writeFile(environment(), "A=1\n");
    const QString linked = m_folder.filePath(u"linked"_s);
    ASSERT_EQ(symlink(QFile::encodeName(project()).constData(), QFile::encodeName(linked).constData()), 0);
    try {
        ProjectEnvironmentSnapshot::read(linked);
        ADD_FAILURE() << "a linked project folder was read";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), folderGone);
    }
    const ProjectEnvironmentSnapshot snapshot = ProjectEnvironmentSnapshot::read(project());
    try {
        snapshot.write("B=2\n", linked);
        ADD_FAILURE() << "a linked project folder was written";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), folderGone);
    }
    EXPECT_EQ(contents(), QByteArray("A=1\n"));

    const ProjectEnvironmentSnapshot throughParent =
        ProjectEnvironmentSnapshot::read(linked + u"/../project"_s);
    EXPECT_EQ(throughParent.data, QByteArray("A=1\n"));
}

TEST_F(ProjectEnvironmentSnapshotTest, ReplacesTheReviewedFileKeepingItsPermissions)
{
    test::writeFile(environment(), "A=1\n", 0640);
    const ProjectEnvironmentSnapshot snapshot = ProjectEnvironmentSnapshot::read(project());
    snapshot.write("A=\"2\"\n", project());
    EXPECT_EQ(contents(), QByteArray("A=\"2\"\n"));
    EXPECT_EQ(ProjectEnvironmentSnapshot::read(project()).permissions, 0640);
    EXPECT_NE(ProjectEnvironmentSnapshot::read(project()).identity, snapshot.identity);
    EXPECT_TRUE(strayFiles().isEmpty());
}

TEST_F(ProjectEnvironmentSnapshotTest, CreatesAMissingFilePrivately)
{
    const ProjectEnvironmentSnapshot snapshot = ProjectEnvironmentSnapshot::read(project());
    snapshot.write("A=\"1\"\n", project());
    EXPECT_EQ(contents(), QByteArray("A=\"1\"\n"));
    EXPECT_EQ(ProjectEnvironmentSnapshot::read(project()).permissions, 0600);
}

TEST_F(ProjectEnvironmentSnapshotTest, RefusesToWriteOverAFileThatChangedSinceTheReview)
{
    struct Case
    {
        const char *label;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"same bytes, new modification time",
         [&] {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
             ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(environment()).constData(), times, 0), 0);
         }},
        {"permission bits", [&] { ASSERT_EQ(chmod(QFile::encodeName(environment()).constData(), 0600), 0); }},
        {"contents", [&] { test::writeFile(environment(), "A=9\n"); }},
        {"removed", [&] { ASSERT_TRUE(QFile::remove(environment())); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        test::writeFile(environment(), "A=1\n", 0644);
        const ProjectEnvironmentSnapshot snapshot = ProjectEnvironmentSnapshot::read(project());
        c.change();
        const QByteArray before = contents();
        EXPECT_EQ(writeRefusal(snapshot, "A=\"2\"\n"), changedAfterReview);
        EXPECT_EQ(contents(), before);
        EXPECT_TRUE(strayFiles().isEmpty());
    }

    // A file that did not exist at the review must still be missing at the write.
    QFile::remove(environment());
    const ProjectEnvironmentSnapshot missing = ProjectEnvironmentSnapshot::read(project());
    test::writeFile(environment(), "MINE=1\n");
    EXPECT_EQ(writeRefusal(missing, "A=\"2\"\n"), changedAfterReview);
    EXPECT_EQ(contents(), QByteArray("MINE=1\n"));
}

TEST_F(ProjectEnvironmentSnapshotTest, RefusesAnUnreadableFileAndAFolderItCannotStageIn)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    test::writeFile(environment(), "A=1\n", 0200);
    EXPECT_EQ(readRefusal(), linkOrUnreadable);

    test::writeFile(environment(), "A=1\n", 0644);
    const ProjectEnvironmentSnapshot snapshot = ProjectEnvironmentSnapshot::read(project());
    ASSERT_EQ(chmod(QFile::encodeName(project()).constData(), 0500), 0);
    EXPECT_EQ(writeRefusal(snapshot, "A=\"2\"\n"), u"The project's .env could not be staged."_s);
    ASSERT_EQ(chmod(QFile::encodeName(project()).constData(), 0700), 0);
    EXPECT_EQ(contents(), QByteArray("A=1\n"));
}

} // namespace
} // namespace kiv
