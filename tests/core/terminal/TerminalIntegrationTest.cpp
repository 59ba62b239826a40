// The PATH block and the reviewed edit of shell start-up files, with real bash, zsh and fish
// reading the result in a temporary home.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVIdentity.h"
#include "core/terminal/KIVShell.h"
#include "core/terminal/TerminalIntegration.h"
#include "core/terminal/TerminalStartupFiles.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"
#include "support/Unprivileged.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int mode(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

class TerminalIntegrationTest : public testing::Test
{
protected:
    QString home() const { return m_home.path(); }
    QString ownRoot() const { return home() + u"/.local/share/KIV"_s; }
    QString siblingRoot() const { return home() + u"/.local/share/Marlo"_s; }
    QString file(KIVShell shell) const { return home() + u'/' + KIVShells::relativeFile(shell); }

    TerminalIntegrationReview review(KIVShell shell, bool remove = false,
                                     const EnvironmentMap &environment = {}) const
    {
        return TerminalIntegration::review(shell, home(), ownRoot(), remove, environment);
    }
    std::optional<QString> apply(KIVShell shell, bool remove = false) const
    {
        return TerminalIntegration::apply(review(shell, remove), ownRoot());
    }

    /// PATH as a new interactive shell of that kind sees it, started from `path`.
    QString pathInNewShell(KIVShell shell, const QString &path) const
    {
        QProcess process;
        QProcessEnvironment environment;
        environment.insert(u"HOME"_s, home());
        environment.insert(u"PATH"_s, path);
        environment.insert(u"XDG_CONFIG_HOME"_s, home() + u"/.config"_s);
        process.setProcessEnvironment(environment);
        const QString name = KIVShells::rawValue(shell);
        const QString program = QStandardPaths::findExecutable(name, {u"/usr/bin"_s, u"/bin"_s});
        if (shell == KIVShell::fish) {
            process.start(program, {u"-c"_s, u"printf '%s' \"$PATH\""_s});
        } else {
            process.start(program, {u"-ic"_s, u"printf '%s' \"$PATH\""_s});
        }
        process.waitForFinished(20'000);
        const QString output = QString::fromUtf8(process.readAllStandardOutput());
        // fish joins its PATH list with spaces when printed this way.
        return shell == KIVShell::fish ? output.split(u' ').join(u':') : output;
    }

    QTemporaryDir m_home;
};

TEST(KIVShells, TakesTheAccountsLoginShellThenSHELLThenZsh)
{
    const std::pair<const char *, std::optional<KIVShell>> programs[] = {
        {"/usr/bin/bash", KIVShell::bash}, {"/bin/zsh", KIVShell::zsh}, {"/usr/bin/fish", KIVShell::fish},
        {"bash", KIVShell::bash},          {"/bin/sh", std::nullopt},   {"/usr/sbin/nologin", std::nullopt},
        {"/bin/bash5", std::nullopt},      {"", std::nullopt},
    };
    for (const auto &[program, shell] : programs) {
        SCOPED_TRACE(program);
        EXPECT_EQ(KIVShells::fromProgram(QString::fromLatin1(program)), shell);
    }
    // root's entry names bash here; nobody's (nologin) names none of the three, so SHELL decides.
    const passwd *account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    const std::optional<KIVShell> entry = KIVShells::fromProgram(QString::fromLocal8Bit(account->pw_shell));
    {
        test::ScopedEnvironmentVariable shell("SHELL", QStringLiteral("/usr/bin/fish"));
        EXPECT_EQ(KIVShells::loginShell(), entry.value_or(KIVShell::fish));
    }
    {
        test::ScopedEnvironmentVariable shell("SHELL", QStringLiteral("/bin/sh"));
        EXPECT_EQ(KIVShells::loginShell(), entry.value_or(KIVShell::zsh));
    }
    if (test::isRoot()) {
        EXPECT_EQ(entry, KIVShell::bash) << "this machine's root logs in to bash";
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
}

TEST_F(TerminalIntegrationTest, BlockPrependsTheCommandFolderAndDropsTheStaleEntries)
{
    const QString zsh = TerminalIntegration::block(KIVShell::zsh, ownRoot(), home(), {});
    const QString q = u"'"_s;
    EXPECT_TRUE(zsh.startsWith(TerminalIntegration::beginMarker + u"\n() {\n"_s));
    EXPECT_TRUE(zsh.endsWith(TerminalIntegration::endMarker + u'\n'));
    EXPECT_TRUE(zsh.contains(u"      ("_s + q + siblingRoot() + u"/shims"_s + q + u'|' + q + siblingRoot() +
                             u"/bin"_s + q + u'|' + q + ownRoot() + u"/shims"_s + q + u'|' + q + ownRoot() +
                             u"/bin"_s + q + u") ;;\n"_s))
        << zsh.toStdString();
    EXPECT_TRUE(zsh.contains(u"  path=("_s + q + ownRoot() + u"/shims"_s + q + u' ' + q + ownRoot() +
                             u"/bin"_s + q + u" \"${_kiv_path[@]}\")\n"_s));

    // The sibling's folder as the data root: the alias in the own folder goes first.
    const QString bash = TerminalIntegration::block(KIVShell::bash, siblingRoot(), home(), {});
    EXPECT_TRUE(bash.contains(u"  _kiv_path=("_s + q + ownRoot() + u"/shims"_s + q + u' ' + q + ownRoot() +
                              u"/bin"_s + q + u")\n"_s));

    // A custom data root with a space, a quote and a backslash.
    const QString custom = u"/tmp/kiv data/it's\\here"_s;
    const EnvironmentMap environment{{u"KIV_HOME"_s, custom}};
    EXPECT_TRUE(TerminalIntegration::block(KIVShell::zsh, custom, home(), environment)
                    .contains(u"path=('/tmp/kiv data/it'\\''s\\here/shims' "_s));
    const QString fish = TerminalIntegration::block(KIVShell::fish, custom, home(), environment);
    EXPECT_TRUE(fish.contains(u"  set -gx PATH '/tmp/kiv data/it\\'s\\\\here/shims' "_s))
        << fish.toStdString();
    EXPECT_TRUE(fish.contains(u"    if not contains -- \"$_kiv_entry\" '/tmp/kiv data"_s));
}

TEST_F(TerminalIntegrationTest, RealShellsPutShimsThenBinFirstAndApplyingAgainWritesNothing)
{
    const QString shims = ownRoot() + u"/shims"_s;
    const QString bin = ownRoot() + u"/bin"_s;
    for (const KIVShell shell : KIVShells::allCases) {
        SCOPED_TRACE(KIVShells::rawValue(shell).toStdString());
        if (QStandardPaths::findExecutable(KIVShells::rawValue(shell)).isEmpty()) {
            GTEST_SKIP() << KIVShells::rawValue(shell).toStdString() << " is not installed";
        }
        const QByteArray original = "# my settings\nexport EDITOR=vi\n";
        if (shell != KIVShell::fish) {
            test::writeFile(file(shell), original, 0644);
        }
        const std::optional<QByteArray> before =
            shell == KIVShell::fish ? std::nullopt : std::optional<QByteArray>(original);

        EXPECT_EQ(apply(shell).has_value(), before.has_value()) << "a backup only of a file that existed";
        const QString path = pathInNewShell(shell, u"/usr/bin:"_s + bin + u":/bin"_s);
        EXPECT_EQ(path, shims + u':' + bin + u":/usr/bin:/bin"_s);

        const QByteArray installed = contents(file(shell));
        const TerminalIntegrationReview again = review(shell);
        EXPECT_TRUE(again.alreadyInstalled);
        EXPECT_FALSE(again.needsUpdate);
        EXPECT_EQ(TerminalIntegration::apply(again, ownRoot()), std::nullopt) << "no write, no backup";
        EXPECT_EQ(contents(file(shell)), installed);

        apply(shell, true);
        if (before) {
            EXPECT_EQ(contents(file(shell)), *before) << "removal restores the file byte for byte";
        } else {
            EXPECT_EQ(contents(file(shell)), QByteArray());
        }
    }
    EXPECT_EQ(QDir(ownRoot() + u"/backups/terminal"_s).entryList(QDir::Files).size(), 5)
        << "one backup per change of an existing file: zsh and bash twice, fish at its removal";
    for (const QString &backup : QDir(ownRoot() + u"/backups/terminal"_s).entryList(QDir::Files)) {
        EXPECT_EQ(mode(ownRoot() + u"/backups/terminal/"_s + backup), 0600);
    }
    EXPECT_EQ(mode(file(KIVShell::zsh)), 0644) << "the file keeps its mode";
}

TEST_F(TerminalIntegrationTest, BashKeepsEmptyEntriesAndLookAlikes)
{
    if (QStandardPaths::findExecutable(u"bash"_s).isEmpty()) {
        GTEST_SKIP() << "bash is needed";
    }
    apply(KIVShell::bash);
    const QString lookAlike = ownRoot() + u"/bin-extra"_s;
    EXPECT_EQ(pathInNewShell(KIVShell::bash, u"/usr/bin::"_s + lookAlike + u':'),
              ownRoot() + u"/shims:"_s + ownRoot() + u"/bin:/usr/bin::"_s + lookAlike + u':');
}

TEST_F(TerminalIntegrationTest, ReviewFindsEachKindOfSection)
{
    const QString block = TerminalIntegration::block(KIVShell::zsh, ownRoot(), home(), {});
    const QString older = TerminalIntegration::beginMarker + u"\nexport PATH='"_s + siblingRoot() +
                          u"/shims:"_s + siblingRoot() + u"/bin':\"$PATH\"\n"_s +
                          TerminalIntegration::endMarker + u'\n';
    QString siblingMarked = block;
    siblingMarked.replace(TerminalIntegration::beginMarker, TerminalIntegration::legacyBeginMarker);
    siblingMarked.replace(TerminalIntegration::endMarker, TerminalIntegration::legacyEndMarker);
    QString edited = block;
    edited.insert(block.indexOf(u'\n') + 1, u'\n');
    const struct
    {
        const char *name;
        std::optional<QString> file;
        bool remove;
        QString updated; // "" with an error
        QString error;
        bool installed;
        bool needsUpdate;
    } cases[] = {
        {"missing file", std::nullopt, false, block, {}, false, false},
        {"empty file", u""_s, false, block, {}, false, false},
        {"no final line feed", u"alias ll=ls"_s, false, u"alias ll=ls\n"_s + block, {}, false, false},
        {"current block", u"a\n"_s + block + u"b\n"_s, false, u"a\n"_s + block + u"b\n"_s, {}, true, false},
        {"older form", u"a\n"_s + older + u"b\n"_s, false, u"a\n"_s + block + u"b\n"_s, {}, true, true},
        {"sibling's markers", siblingMarked, false, block, {}, true, true},
        {"removal", u"a\n"_s + block + u"b\n"_s, true, u"a\nb\n"_s, {}, true, true},
        {"removal without a section", u"a\n"_s, true, u"a\n"_s, {}, false, false},
        {"both sections",
         block + siblingMarked,
         false,
         {},
         u"The KIV section in .zshrc is incomplete or duplicated. Review it before changing terminal setup."_s},
        {"begin only",
         TerminalIntegration::beginMarker + u'\n',
         false,
         {},
         u"The KIV section in .zshrc is incomplete or duplicated. Review it before changing terminal setup."_s},
        {"end before begin",
         TerminalIntegration::endMarker + u'\n' + TerminalIntegration::beginMarker + u'\n',
         false,
         {},
         u"The KIV terminal section is invalid."_s},
        {"edited by one empty line",
         edited,
         false,
         {},
         u"The KIV terminal section was edited. Review or remove it manually so your changes are preserved."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(file(KIVShell::zsh));
        if (c.file) {
            test::writeFile(file(KIVShell::zsh), c.file->toUtf8(), 0644);
        }
        const QString outcome = test::outcome([&] {
            const TerminalIntegrationReview made = review(KIVShell::zsh, c.remove);
            EXPECT_EQ(QString::fromUtf8(made.updated), c.updated);
            EXPECT_EQ(made.alreadyInstalled, c.installed);
            EXPECT_EQ(made.needsUpdate, c.needsUpdate);
        });
        EXPECT_EQ(outcome, c.error.isEmpty() ? u"ok"_s : c.error);
    }

    test::writeFile(file(KIVShell::zsh), "\xff\xfe", 0644);
    EXPECT_EQ(test::outcome([&] { review(KIVShell::zsh); }),
              u"The shell configuration must be UTF-8 text."_s);
}

TEST_F(TerminalIntegrationTest, ListsOtherVersionManagersOutsideComments)
{
    test::writeFile(file(KIVShell::zsh),
                    "\xEF\xBB\xBF\t# fnm env\n"
                    "  # export NVM_DIR=\"$HOME/.nvm\"\n"
                    "eval \"$(mise activate zsh)\"\n"
                    "source /opt/homebrew/opt/nvm/nvm.sh\n",
                    0644);
    EXPECT_EQ(review(KIVShell::zsh).conflicts, (QStringList{u"nvm"_s, u"mise"_s}));
}

TEST_F(TerminalIntegrationTest, ApplyRefusesAChangedFileOrDataRoot)
{
    test::writeFile(file(KIVShell::zsh), "a\n", 0644);
    const TerminalIntegrationReview made = review(KIVShell::zsh);
    EXPECT_EQ(test::outcome([&] { TerminalIntegration::apply(made, home() + u"/elsewhere"_s); }),
              u"The KIV data root changed. Review terminal setup again."_s);
    test::writeFile(file(KIVShell::zsh), "a\nb\n", 0644);
    EXPECT_EQ(test::outcome([&] { TerminalIntegration::apply(made, ownRoot()); }),
              u"Your shell configuration changed while this review was open. Review terminal setup again."_s);
    EXPECT_EQ(contents(file(KIVShell::zsh)), "a\nb\n");
    EXPECT_FALSE(QFileInfo::exists(ownRoot() + u"/backups/terminal"_s));
}

TEST_F(TerminalIntegrationTest, ChoosesTheFishFile)
{
    const QString folder = home() + u"/.config/fish/conf.d/"_s;
    const QByteArray marked = TerminalIntegration::legacyBeginMarker.toUtf8() + "\n";
    const struct
    {
        const char *name;
        std::optional<QByteArray> own;
        std::optional<QByteArray> sibling;
        QString chosen; // empty: refused
    } cases[] = {
        {"neither", std::nullopt, std::nullopt, u"kiv.fish"_s},
        {"marked sibling, plain own", "set x 1\n", marked, u"marlo.fish"_s},
        {"marked sibling only", std::nullopt, marked, u"marlo.fish"_s},
        {"plain sibling only", std::nullopt, "set x 1\n", u"marlo.fish"_s},
        {"plain own and sibling", "set x 1\n", "set y 1\n", u"kiv.fish"_s},
        {"both marked", marked, marked, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        if (c.own) {
            test::writeFile(folder + u"kiv.fish"_s, *c.own, 0644);
        }
        if (c.sibling) {
            test::writeFile(folder + u"marlo.fish"_s, *c.sibling, 0644);
        }
        const QString outcome = test::outcome([&] {
            EXPECT_EQ(QFileInfo(TerminalStartupFiles::configurationFile(KIVShell::fish, home())).fileName(),
                      c.chosen);
        });
        EXPECT_EQ(outcome, c.chosen.isEmpty()
                               ? u"Both kiv.fish and marlo.fish contain terminal setup sections. "
                                 u"Review them before changing KIV terminal setup."_s
                               : u"ok"_s);
    }
}

TEST_F(TerminalIntegrationTest, RefusesStartupFilesItMustNotEdit)
{
    if (test::isRoot()) {
        EXPECT_EQ(test::rerunCurrentTestAsNobody(), 0);
    }
    const QString owned =
        u"The shell configuration must be an owned regular file without shared write access."_s;
    const QString path = file(KIVShell::zsh);
    const struct
    {
        const char *name;
        std::function<void()> prepare;
        QString error;
    } cases[] = {
        {"link", [&] { QFile::link(home() + u"/elsewhere"_s, path); },
         u".zshrc is a symbolic link. Add KIV's PATH command to its target manually."_s},
        {"group-writable", [&] { test::writeFile(path, "a\n", 0664); }, owned},
        {"folder", [&] { QDir().mkpath(path); }, owned},
        {"too large", [&] { test::writeFile(path, QByteArray(1'048'577, 'a'), 0644); },
         u"The shell configuration must be a regular text file smaller than 1 MB."_s},
        {"exactly 1 MiB", [&] { test::writeFile(path, QByteArray(1'048'576, 'a'), 0644); }, u"ok"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        QDir(path).removeRecursively();
        c.prepare();
        EXPECT_EQ(test::outcome([&] { TerminalStartupFiles::read(path); }), c.error);
    }
    if (test::isRoot()) {
        // Another user's file (root reads it as nobody's).
        test::writeFile(path, "a\n", 0644);
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        EXPECT_EQ(test::outcome([&] { TerminalStartupFiles::read(path); }), owned);
    }
}

TEST_F(TerminalIntegrationTest, MigrationRewritesOnlyInstalledBlocksOfTheStandardRoots)
{
    // Every byte outside the block stays, a byte order mark at the very start too.
    const QByteArray byteOrderMark = "\xEF\xBB\xBF";
    test::writeFile(file(KIVShell::zsh),
                    byteOrderMark +
                        (TerminalIntegration::beginMarker + u"\nexport PATH='"_s + ownRoot() + u"/shims:"_s +
                         ownRoot() + u"/bin':\"$PATH\"\n"_s + TerminalIntegration::endMarker + u'\n')
                            .toUtf8(),
                    0644);
    test::writeFile(file(KIVShell::bash), "plain\n", 0644);
    // A custom data root is never migrated, whatever the files hold.
    EXPECT_TRUE(
        TerminalIntegration::migrateInstalled(ownRoot(), home(), {{u"KIV_HOME"_s, u"/tmp/x"_s}}).isEmpty());
    const QStringList backups = TerminalIntegration::migrateInstalled(ownRoot(), home(), {});
    ASSERT_EQ(backups.size(), 1);
    EXPECT_TRUE(QFileInfo(backups[0]).fileName().startsWith(u"zsh-"_s));
    EXPECT_EQ(contents(file(KIVShell::zsh)),
              byteOrderMark + TerminalIntegration::block(KIVShell::zsh, ownRoot(), home(), {}).toUtf8());
    EXPECT_TRUE(contents(backups[0]).startsWith(byteOrderMark + TerminalIntegration::beginMarker.toUtf8()));
    EXPECT_EQ(contents(file(KIVShell::bash)), "plain\n");
    EXPECT_TRUE(TerminalIntegration::migrateInstalled(ownRoot(), home(), {}).isEmpty())
        << "current blocks stay";
}

} // namespace
} // namespace kiv
