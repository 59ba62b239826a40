#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/terminal/ProjectHandoffConfiguration.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
namespace Handoff = ProjectHandoffConfiguration;

const QString scriptRefusal =
    u"The terminal launch script must be an executable .command file in KIV's managed terminal directory."_s;

class ProjectHandoffConfigurationTest : public testing::Test
{
protected:
    QString root() const { return m_folder.filePath(u"it's root"_s); }
    QString terminal() const { return root() + u"/terminal"_s; }
    QString project() const { return m_folder.filePath(u"project"_s); }
    QString home() const { return m_folder.filePath(u"home"_s); }

    QString script(const QString &relative, int mode = 0700, const QByteArray &text = "#!/bin/zsh\n") const
    {
        const QString path = terminal() + u'/' + relative;
        test::writeFile(path, text, mode);
        return path;
    }

    void SetUp() override
    {
        QDir().mkpath(terminal());
        QDir().mkpath(project());
        QDir().mkpath(home());
    }

    QTemporaryDir m_folder;
};

TEST_F(ProjectHandoffConfigurationTest, AcceptsOnlyExecutableScriptsOfTheTerminalFolder)
{
    if (test::isRoot()) {
        // Root may run a file without execute permission; the refusal must hold for the user.
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
    const QString outside = m_folder.filePath(u"outside.command"_s);
    test::writeFile(outside, "#!/bin/zsh\n", 0700);
    QFile::link(outside, terminal() + u"/escape.command"_s);
    const struct
    {
        const char *name;
        QString path;
        bool accepted;
    } cases[] = {
        {"in a subfolder", script(u"SITE/Terminal.command"_s), true},
        {"exactly 64 KiB", script(u"large.command"_s, 0700, QByteArray(65'536, '#')), true},
        {"the folder itself", terminal(), false},
        {"a link out of the folder", terminal() + u"/escape.command"_s, false},
        {"extension in upper case", script(u"Terminal.COMMAND"_s), false},
        {"over 64 KiB", script(u"huge.command"_s, 0700, QByteArray(65'537, '#')), false},
        {"not executable", script(u"plain.command"_s, 0600), false},
        {"a line feed in the name", script(u"new\nline.command"_s), false},
        {"relative", u"terminal/SITE/Terminal.command"_s, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::outcome([&] { Handoff::validatedCommand(c.path, root()); }),
                  c.accepted ? u"ok"_s : scriptRefusal);
    }
    EXPECT_EQ(test::outcome([&] { Handoff::validatedDirectory(m_folder.filePath(u"missing"_s)); }),
              u"The project folder is no longer available."_s);
    EXPECT_EQ(test::outcome([&] { Handoff::iTermURL(terminal(), m_folder.filePath(u"missing"_s), root()); }),
              scriptRefusal)
        << "the script is checked before the folder";
}

TEST_F(ProjectHandoffConfigurationTest, BuildsEachApplicationsHandOff)
{
    const QString command = script(u"SITE/Terminal.command"_s);
    const QString shell =
        u"exec /bin/zsh '"_s + m_folder.path() + u"/it'\\''s root/terminal/SITE/Terminal.command'"_s;
    EXPECT_EQ(Handoff::shellCommand(command), shell);

    const QUrl iTerm = Handoff::iTermURL(command, project(), root());
    EXPECT_EQ(iTerm.toString(QUrl::FullyEncoded),
              u"iterm2:/command?c="_s + QString::fromLatin1(shell.toUtf8().toPercentEncoding()) + u"&d="_s +
                  QString::fromLatin1(project().toUtf8().toPercentEncoding()));

    EXPECT_EQ(Handoff::ghosttyArguments(command, project(), root()),
              (QStringList{u"--working-directory="_s + project(), u"--initial-command=shell:"_s + shell,
                           u"--quit-after-last-window-closed=true"_s}));

    // Question marks in the folder's name give its Base64 form a "/" at some alignment.
    QString odd;
    QString base64;
    for (QString name = u"???"_s; !base64.contains(u'/'); name.prepend(u'a')) {
        odd = m_folder.filePath(name);
        QDir().mkpath(odd);
        base64 = QString::fromLatin1(QFileInfo(odd).canonicalFilePath().toUtf8().toBase64());
    }
    const QString encoded = Handoff::tinkerwellURL(odd).toString(QUrl::FullyEncoded);
    EXPECT_TRUE(encoded.contains(u"%2F"_s));
    EXPECT_EQ(encoded, u"tinkerwell://?cwd="_s + QString::fromLatin1(base64.toUtf8().toPercentEncoding()));
    EXPECT_FALSE(encoded.section(u'=', 1).contains(u'/'));
}

TEST_F(ProjectHandoffConfigurationTest, WritesWarpsTabConfigurationAndLeavesForeignFilesAlone)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
    const QString command = script(u"SITE/Terminal.command"_s);
    const QUrl first = Handoff::prepareWarp(command, root(), home());
    const Handoff::WarpConfiguration configuration = Handoff::warpConfiguration(command, root());
    EXPECT_EQ(first.toString(), u"warp://tab_config/"_s + configuration.name + u"?new_window=true"_s);
    EXPECT_EQ(configuration.name.size(), 4 + 24);
    const QString file = home() + u"/.warp/tab_configs/"_s + configuration.name + u".toml"_s;
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(written.readAll()), configuration.text);
    EXPECT_TRUE(configuration.text.endsWith(u"\"]\n"_s));
    // JSON keeps slashes as they are and doubles the backslash of the quoted quote.
    EXPECT_TRUE(configuration.text.contains(u"commands = [\"exec /bin/zsh '"_s +
                                            command.section(u'\'', 0, 0) +
                                            u"'\\\\''s root/terminal/SITE/Terminal.command'\"]"_s))
        << configuration.text.toStdString();
    EXPECT_EQ(QFileInfo(file).permissions() & 0x7777,
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    EXPECT_EQ(Handoff::prepareWarp(command, root(), home()), first)
        << "the same script maps to the same file";
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    test::writeFile(file, "# my own settings\n", 0600);
    EXPECT_EQ(test::outcome([&] { Handoff::prepareWarp(command, root(), home()); }),
              u"A non-KIV file occupies this Warp configuration path. It has been preserved."_s);
    QFile kept(file);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "# my own settings\n");

    const QString otherHome = m_folder.filePath(u"other-home"_s);
    QDir().mkpath(otherHome + u"/.warp"_s);
    QDir().mkpath(m_folder.filePath(u"elsewhere"_s));
    QFile::link(m_folder.filePath(u"elsewhere"_s), otherHome + u"/.warp/tab_configs"_s);
    EXPECT_EQ(
        test::outcome([&] { Handoff::prepareWarp(command, root(), otherHome); }),
        u"Warp's configuration directory is symlinked or unavailable. KIV preserved it; choose another terminal."_s);

    const QString braces = script(u"{{x}}/Terminal.command"_s);
    EXPECT_EQ(
        test::outcome([&] { Handoff::warpConfiguration(braces, root()); }),
        u"Warp treats double braces as configuration parameters. Choose another terminal for this KIV data path."_s);
    EXPECT_EQ(test::outcome([&] { Handoff::ghosttyArguments(braces, project(), root()); }), u"ok"_s);
}

} // namespace
} // namespace kiv
