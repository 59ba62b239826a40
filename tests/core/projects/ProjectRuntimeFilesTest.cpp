#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/foundation/DataRoot.h"
#include "core/foundation/KIVError.h"
#include "core/projects/ProjectRuntimeFiles.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString exactVersionMessage =
    u"Select an installed exact version before saving project runtime files."_s;

class ProjectRuntimeFilesTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(project())); }

    QString project() const { return m_folder.filePath(u"project"_s); }
    QString file(const QString &name) const { return project() + u'/' + name; }
    DataRoot root() const { return DataRoot(m_folder.filePath(u"data"_s)); }

    QByteArray contents(const QString &name) const
    {
        QFile opened(file(name));
        return opened.open(QIODevice::ReadOnly) ? opened.readAll() : QByteArray("<missing>");
    }

    QStringList names(const std::vector<ProjectRuntimeFileChange> &changes) const
    {
        QStringList result;
        for (const ProjectRuntimeFileChange &change : changes) {
            result.append(change.file.mid(project().size() + 1));
        }
        return result;
    }

    QString reviewRefusal(const std::optional<QString> &php, const std::optional<QString> &node) const
    {
        try {
            ProjectRuntimeFiles::review(project(), php, node);
        } catch (const KIVError &error) {
            return error.message();
        }
        return {};
    }

    QTemporaryDir m_folder;
};

TEST_F(ProjectRuntimeFilesTest, ReviewsOnlyTheFilesWhoseContentsWouldChange)
{
    test::writeFile(file(u".php-version"_s), "8.4.12\n");
    EXPECT_TRUE(ProjectRuntimeFiles::review(project(), u"8.4.12"_s, std::nullopt).empty());
    test::writeFile(file(u".php-version"_s), "8.4.12");
    const std::vector<ProjectRuntimeFileChange> changes =
        ProjectRuntimeFiles::review(project(), u"8.4.12"_s, std::nullopt);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].previous, QByteArray("8.4.12"));
    EXPECT_EQ(changes[0].version, u"8.4.12"_s);
}

TEST_F(ProjectRuntimeFilesTest, ChoosesTheNodeFilesTheProjectAlreadyHas)
{
    const std::optional<QString> node = u"22.11.0"_s;
    EXPECT_EQ(names(ProjectRuntimeFiles::review(project(), u"8.5.0RC2"_s, node)),
              (QStringList{u".php-version"_s, u".node-version"_s}));
    test::writeFile(file(u".nvmrc"_s), "20\n");
    EXPECT_EQ(names(ProjectRuntimeFiles::review(project(), std::nullopt, node)), QStringList{u".nvmrc"_s});
    test::writeFile(file(u".node-version"_s), "20.1.0\n");
    EXPECT_EQ(names(ProjectRuntimeFiles::review(project(), std::nullopt, node)),
              (QStringList{u".nvmrc"_s, u".node-version"_s}));
}

TEST_F(ProjectRuntimeFilesTest, RefusesVersionsThatAreNotExact)
{
    struct Case
    {
        std::optional<QString> php;
        std::optional<QString> node;
    };
    const Case cases[] = {{u"8.4"_s, {}},      {u"v8.4.12"_s, {}},   {u"08.4.1"_s, {}},
                          {u"8.4.12\n"_s, {}}, {{}, u"22"_s},        {{}, u"v22.11.0"_s},
                          {{}, u"22.11.0 "_s}, {{}, u"22.11.0\n"_s}, {{}, u"22.11.0-rc.1\n"_s}};
    for (const Case &c : cases) {
        SCOPED_TRACE((c.php ? *c.php : *c.node).toStdString());
        EXPECT_EQ(reviewRefusal(c.php, c.node), exactVersionMessage);
    }
    EXPECT_EQ(reviewRefusal(std::nullopt, u"22.11.0-nightly.1"_s), QString());
}

TEST_F(ProjectRuntimeFilesTest, RefusesLinksFoldersAndLargeFiles)
{
    test::writeFile(m_folder.filePath(u"small"_s), "8.3.0\n");
    ASSERT_EQ(symlink(QFile::encodeName(m_folder.filePath(u"small"_s)).constData(),
                      QFile::encodeName(file(u".php-version"_s)).constData()),
              0);
    EXPECT_EQ(reviewRefusal(u"8.4.12"_s, std::nullopt),
              u".php-version is a symbolic link. KIV will not replace it."_s);
    ASSERT_TRUE(QFile::remove(file(u".php-version"_s)));

    const QString small = u".php-version must be a small text file."_s;
    ASSERT_TRUE(QDir().mkdir(file(u".php-version"_s)));
    EXPECT_EQ(reviewRefusal(u"8.4.12"_s, std::nullopt), small);
    ASSERT_TRUE(QDir().rmdir(file(u".php-version"_s)));
    test::writeFile(file(u".php-version"_s), QByteArray(4'097, 'x'));
    EXPECT_EQ(reviewRefusal(u"8.4.12"_s, std::nullopt), small);
    test::writeFile(file(u".php-version"_s), QByteArray(4'096, 'x'));
    EXPECT_EQ(reviewRefusal(u"8.4.12"_s, std::nullopt), QString());
}

TEST_F(ProjectRuntimeFilesTest, WritesTheReviewAndBacksUpOnlyReplacedFiles)
{
    test::writeFile(file(u".nvmrc"_s), "20\n", 0640);
    const std::vector<ProjectRuntimeFileChange> changes =
        ProjectRuntimeFiles::review(project(), u"8.4.12"_s, u"22.11.0"_s);
    const std::optional<QString> backup = ProjectRuntimeFiles::apply(changes, root());
    ASSERT_TRUE(backup);
    EXPECT_TRUE(backup->startsWith(root().projectVersionBackups() + u'/'));
    EXPECT_EQ(contents(u".php-version"_s), QByteArray("8.4.12\n"));
    EXPECT_EQ(contents(u".nvmrc"_s), QByteArray("22.11.0\n"));
    struct stat status = {};
    ASSERT_EQ(stat(QFile::encodeName(file(u".nvmrc"_s)).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(QDir(*backup).entryList(QDir::Files | QDir::Hidden), QStringList{u".nvmrc"_s});
    QFile saved(*backup + u"/.nvmrc"_s);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("20\n"));

    EXPECT_EQ(ProjectRuntimeFiles::apply({}, root()), std::nullopt);
}

TEST_F(ProjectRuntimeFilesTest, RefusesToApplyOverAFileEditedSinceTheReview)
{
    test::writeFile(file(u".nvmrc"_s), "20\n");
    const std::vector<ProjectRuntimeFileChange> changes =
        ProjectRuntimeFiles::review(project(), u"8.4.12"_s, u"22.11.0"_s);
    test::writeFile(file(u".nvmrc"_s), "21\n");
    try {
        ProjectRuntimeFiles::apply(changes, root());
        ADD_FAILURE() << "an edited file was replaced";
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), u".nvmrc changed while the review was open. Review the versions again."_s);
    }
    EXPECT_EQ(contents(u".nvmrc"_s), QByteArray("21\n"));
    EXPECT_EQ(contents(u".php-version"_s), QByteArray("<missing>"));
    EXPECT_FALSE(QFileInfo::exists(root().projectVersionBackups()));
}

TEST_F(ProjectRuntimeFilesTest, PutsBackWhatItWroteWhenALaterWriteFails)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
        return;
    }
    test::writeFile(file(u".nvmrc"_s), "20\n");
    std::vector<ProjectRuntimeFileChange> changes =
        ProjectRuntimeFiles::review(project(), u"8.4.12"_s, u"22.11.0"_s);
    ASSERT_EQ(changes.size(), 2u);
    // A last change in a folder this user may not write to fails after the first two were written.
    const QString locked = m_folder.filePath(u"locked"_s);
    ASSERT_TRUE(QDir().mkpath(locked));
    ASSERT_EQ(chmod(QFile::encodeName(locked).constData(), 0500), 0);
    changes.push_back({locked + u"/.node-version"_s, std::nullopt, u"22.11.0"_s});

    EXPECT_NE(test::outcome([&] { ProjectRuntimeFiles::apply(changes, root()); }), u"ok"_s);
    EXPECT_EQ(contents(u".php-version"_s), QByteArray("<missing>"));
    EXPECT_EQ(contents(u".nvmrc"_s), QByteArray("20\n"));
    const QStringList backups =
        QDir(root().projectVersionBackups()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(backups.size(), 1) << "the backup folder stays";
    chmod(QFile::encodeName(locked).constData(), 0700);
}

} // namespace
} // namespace kiv
