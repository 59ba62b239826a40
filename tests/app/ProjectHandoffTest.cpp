// Opening a site in a terminal from the app model: the generated start script runs in the site's
// folder, through a stand-in terminal program that records how it was started.
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "app/model/AppModel.h"
#include "app/model/AppProjects.h"
#include "app/model/AppViewState.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/KIVPaths.h"
#include "core/sites/SiteManager.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

QString handoffText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class AppProjectHandoff : public testing::Test
{
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(u"zsh"_s).isEmpty()) {
            GTEST_SKIP() << "zsh is needed";
        }
        const QString root = KIVPaths::ensureDirectory(KIVPaths::root());
        model = std::make_unique<AppModel>(AppModel::Settings{
            .root = DataRoot(root),
            .sources = PackageSources::fromBuildSettings(),
            .routing = LocalRoutingManager::Context{.root = DataRoot(root)},
            .sitePorts = test::sitePortsOfItsOwn(),
            .servicePorts = test::servicePortsOfItsOwn(),
        });
    }
    void TearDown() override
    {
        if (model) {
            test::awaitWithin(model->shutDown());
        }
    }

    bool recorded(const QString &line) const
    {
        return test::waitUntil(
            [&] {
                const auto &activity = model->activity();
                return std::any_of(activity.begin(), activity.end(),
                                   [&](const ActivityItem &item) { return item.text == line; });
            },
            30s);
    }

    test::FakeHome home;
    std::unique_ptr<AppModel> model;
};

TEST_F(AppProjectHandoff, RunsTheStartScriptInTheSitesFolderThroughTheChosenTerminal)
{
    const QString record = home.filePath(u"record"_s);
    QDir().mkpath(record);
    // The desktop's terminal, standing in: it notes its arguments and runs what follows -e with no
    // input, so the interactive shell reads its start-up files and ends.
    test::writeFile(KIVPaths::root() + u"/bin/x-terminal-emulator"_s,
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.toUtf8() +
                        "/arguments'\nshift\n\"$@\" < /dev/null > '" + record.toUtf8() + "/output' 2>&1\n",
                    0755);
    // The user's own start-up file notes where the shell runs and its PATH when it ends.
    test::writeFile(home.filePath(u".zshrc"_s),
                    "zshexit() { print -r -- \"$PWD\" > '" + record.toUtf8() +
                        "/pwd'; print -r -- \"$PATH\" > '" + record.toUtf8() + "/path' }\n",
                    0644);
    const QString folder = home.filePath(u"it's my site"_s);
    test::writeFile(folder + u"/index.html"_s, "<p>hi</p>");
    test::awaitWithin(model->refresh());
    model->projects().addFolder(folder, false);
    ASSERT_TRUE(recorded(u"Added it's my site"_s)) << model->error().value_or(QString()).toStdString();
    const Site site = model->sites().sites().front();

    model->projects().openTerminal(site, false);
    ASSERT_TRUE(recorded(u"Opened Terminal"_s)) << model->error().value_or(QString()).toStdString();
    const QString script = KIVPaths::root() + u"/terminal/"_s +
                           site.id.toString(QUuid::WithoutBraces).toUpper() + u"/Terminal.command"_s;
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(record + u"/path"_s); }, 30s))
        << handoffText(record + u"/output"_s).toStdString();
    EXPECT_EQ(handoffText(record + u"/arguments"_s),
              u"-e\n"_s + QFileInfo(script).canonicalFilePath() + u'\n');
    EXPECT_EQ(handoffText(record + u"/pwd"_s).trimmed(), QFileInfo(folder).canonicalFilePath());
    EXPECT_TRUE(handoffText(record + u"/path"_s).contains(KIVPaths::root() + u"/bin:"_s))
        << "the command folder comes before the inherited PATH: "
        << handoffText(record + u"/path"_s).toStdString();
    EXPECT_EQ(QFileInfo(script).permissions() & (QFile::ExeOwner | QFile::ReadGroup | QFile::ReadOther),
              QFile::ExeOwner);
    // Debian's PHP and Node.js both live in /usr/bin, which the search path then names once.
    const QString start = handoffText(script);
    const qsizetype pathAt = start.indexOf(u"export PATH='"_s);
    ASSERT_GE(pathAt, 0) << start.toStdString();
    const qsizetype folders = pathAt + 13;
    const QStringList added = start.mid(folders, start.indexOf(u'\'', folders) - folders).split(u':');
    EXPECT_EQ(added.count(u"/usr/bin"_s), 1) << added.join(u':').toStdString();

    // A terminal that has no program here fails with the settings' advice.
    {
        const std::unique_ptr<UserDefaults> defaults = KIVIdentity::userDefaults();
        defaults->setValue(u"terminalApplication"_s, u"iTerm2"_s);
        defaults->sync();
    }
    test::awaitWithin(model->shutDown());
    model = std::make_unique<AppModel>(AppModel::Settings{
        .root = DataRoot(KIVPaths::root()),
        .sources = PackageSources::fromBuildSettings(),
        .routing = LocalRoutingManager::Context{.root = DataRoot(KIVPaths::root())},
        .sitePorts = test::sitePortsOfItsOwn(),
        .servicePorts = test::servicePortsOfItsOwn(),
    });
    test::awaitWithin(model->refresh());
    model->projects().openTerminal(site, false);
    EXPECT_TRUE(
        recorded(u"Opened iTerm2: iTerm2 is not installed. Choose an installed terminal in Settings."_s));
    EXPECT_EQ(model->error(), u"iTerm2 is not installed. Choose an installed terminal in Settings."_s);
}

} // namespace
} // namespace kiv
