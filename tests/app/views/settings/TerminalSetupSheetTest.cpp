// The terminal set-up sheet over the real terminal integration, in a fake home: it shows the exact
// block first, writes it into the shell's start-up file, and removing it restores the file.
#include "app/views/settings/TerminalSetupSheet.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "core/foundation/EnvironmentMap.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// What an interactive bash started in the fake home finds as `php`.
QString phpOnPath(const QString &home)
{
    QProcess bash;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, home);
    bash.setProcessEnvironment(environment);
    bash.start(u"bash"_s, {u"-ic"_s, u"command -v php"_s});
    bash.closeWriteChannel();
    EXPECT_TRUE(bash.waitForFinished(30'000));
    return QString::fromUtf8(bash.readAllStandardOutput()).trimmed();
}

struct Shown
{
    explicit Shown(AppModel &model)
        : sheet(model.runtimes())
    {
        sheet.show();
    }
    void choose(const QString &shell)
    {
        QTest::mouseClick(test::find<QToolButton>(sheet, u"shell-"_s + shell), Qt::LeftButton);
    }
    QString status() { return test::find<QLabel>(sheet, u"terminalStatus"_s)->text(); }

    TerminalSetupSheet sheet;
};

TEST(TerminalSetupSheet, PreselectsTheUsersLoginShell)
{
    test::ModelInHome home;
    home.load();
    // Whatever SHELL says, the account's own entry (bash for this machine's root) comes first.
    test::ScopedEnvironmentVariable shell("SHELL", u"/usr/bin/fish"_s);
    const KIVShell login = KIVShells::loginShell();
    Shown shown(home.model());
    EXPECT_TRUE(test::find<QToolButton>(shown.sheet, u"shell-"_s + KIVShells::rawValue(login))->isChecked());
    EXPECT_EQ(test::find<QLabel>(shown.sheet, u"terminalFile"_s)->text(),
              u"~/"_s + KIVShells::relativeFile(login))
        << "the first review is the login shell's";
}

TEST(TerminalSetupSheet, ShowsTheBlockThenSetsUpBashAndZshAndRemovesThemByteForByte)
{
    test::ModelInHome home;
    home.load();
    const QByteArray bashrc = "# my own settings\nexport EDITOR=vi\n\nalias ll='ls -l'\n";
    test::writeFile(home.filePath(u".bashrc"_s), bashrc);
    const QByteArray zshrc = "setopt autocd\n";
    test::writeFile(home.filePath(u".zshrc"_s), zshrc);
    const QString before = phpOnPath(QDir::homePath());
    EXPECT_FALSE(before.startsWith(home.root())) << before.toStdString();

    Shown shown(home.model());
    struct Case
    {
        const char *shell;
        QString file;
        QByteArray original;
    };
    const Case cases[] = {{"bash", u".bashrc"_s, bashrc}, {"zsh", u".zshrc"_s, zshrc}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shell);
        shown.choose(QString::fromLatin1(c.shell));
        ASSERT_TRUE(shown.sheet.review());
        EXPECT_EQ(test::find<QLabel>(shown.sheet, u"terminalFile"_s)->text(), u"~/"_s + c.file);
        // The exact lines are shown before anything is written.
        const QString block =
            TerminalIntegration::block(*KIVShells::fromRawValue(QString::fromLatin1(c.shell)), home.root(),
                                       QDir::homePath(), shown.sheet.review()->environment);
        EXPECT_EQ(test::find<QPlainTextEdit>(shown.sheet, u"terminalPreview"_s)->toPlainText(), block);
        EXPECT_EQ(contents(home.filePath(c.file)), c.original);
        EXPECT_EQ(shown.status(),
                  u"A backup of your existing configuration is saved before this section is added."_s);
        auto *apply = test::find<QPushButton>(shown.sheet, u"terminalApply"_s);
        EXPECT_EQ(apply->text(), u"Set Up Terminal"_s);
        EXPECT_FALSE(test::find<QPushButton>(shown.sheet, u"terminalRemove"_s)->isVisible());
        if (QString::fromLatin1(c.shell) == u"bash"_s) {
            test::saveScreenshot(shown.sheet, u"settings"_s, u"terminal-setup"_s);
        }

        QTest::mouseClick(apply, Qt::LeftButton);
        EXPECT_TRUE(contents(home.filePath(c.file)).contains(block.toUtf8()));
        EXPECT_TRUE(test::find<QLabel>(shown.sheet, u"terminalReady"_s)->isVisible());
        EXPECT_EQ(shown.status(), u"KIV is already set up for this shell."_s);
        EXPECT_FALSE(apply->isVisible());
        EXPECT_EQ(test::find<QPushButton>(shown.sheet, u"terminalClose"_s)->text(), u"Done"_s);
    }
    EXPECT_EQ(phpOnPath(QDir::homePath()), home.root() + u"/shims/php"_s) << "bash finds KIV's shim";

    // Removal, shell by shell, gives back the files exactly as they were.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shell);
        shown.choose(QString::fromLatin1(c.shell));
        EXPECT_FALSE(test::find<QLabel>(shown.sheet, u"terminalReady"_s)->isVisible())
            << "another shell clears the Ready line";
        auto *remove = test::find<QPushButton>(shown.sheet, u"terminalRemove"_s);
        ASSERT_TRUE(remove->isVisible());
        QTest::mouseClick(remove, Qt::LeftButton);
        EXPECT_EQ(contents(home.filePath(c.file)), c.original);
        EXPECT_EQ(test::find<QPushButton>(shown.sheet, u"terminalClose"_s)->text(), u"Cancel"_s);
        EXPECT_TRUE(test::find<QPushButton>(shown.sheet, u"terminalApply"_s)->isVisible());
    }
    EXPECT_EQ(phpOnPath(QDir::homePath()), before);
}

TEST(TerminalSetupSheet, AFileChangedAfterTheReviewIsRefusedAndAFishFileIsCreated)
{
    test::ModelInHome home;
    home.load();
    test::writeFile(home.filePath(u".bashrc"_s), "export A=1\n");
    test::writeFile(home.filePath(u".zshrc"_s),
                    "export NVM_DIR=\"$HOME/.nvm\"\neval \"$(mise activate zsh)\"\n");
    Shown shown(home.model());
    shown.choose(u"zsh"_s);
    auto *conflicts = test::find<QLabel>(shown.sheet, u"terminalConflicts"_s);
    EXPECT_TRUE(conflicts->isVisible());
    EXPECT_EQ(conflicts->text(),
              u"Also configured: nvm, mise. KIV is added last so its commands take priority in new "
              u"terminals."_s);
    shown.choose(u"bash"_s);
    EXPECT_FALSE(conflicts->isVisible());
    test::writeFile(home.filePath(u".bashrc"_s), "export A=2\n");
    QTest::mouseClick(test::find<QPushButton>(shown.sheet, u"terminalApply"_s), Qt::LeftButton);
    EXPECT_EQ(test::find<QLabel>(shown.sheet, u"terminalError"_s)->text(),
              u"Your shell configuration changed while this review was open. Review terminal setup again."_s);
    EXPECT_EQ(contents(home.filePath(u".bashrc"_s)), "export A=2\n");

    shown.choose(u"fish"_s);
    EXPECT_FALSE(test::find<QLabel>(shown.sheet, u"terminalError"_s)->isVisible());
    const QString fish = home.filePath(u".config/fish/conf.d/kiv.fish"_s);
    EXPECT_FALSE(QFileInfo::exists(fish));
    QTest::mouseClick(test::find<QPushButton>(shown.sheet, u"terminalApply"_s), Qt::LeftButton);
    EXPECT_TRUE(contents(fish).contains("KIV terminal integration"))
        << test::find<QLabel>(shown.sheet, u"terminalError"_s)->text().toStdString();
}

} // namespace
} // namespace kiv
