// The Captures card of the Xdebug page, opened from the sidebar of a real main window: a cancelled
// folder panel changes nothing, a chosen folder is listed (newest first) and listed again on
// Refresh, Inspect opens a capture in the explorer, a broken one says why and keeps the capture
// shown, and a row's files go to the desktop's applications.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "DesktopStandIn.h"
#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/MainWindow.h"
#include "app/support/FileDialogs.h"
#include "app/views/debugger/DebuggerCapturesCard.h"
#include "app/views/debugger/DebuggerView.h"
#include "app/views/debugger/DebuggerWorkspaceView.h"
#include "app/views/profiles/InspectorProfileExplorer.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

QByteArray capture(const char *function)
{
    return QByteArray("version: 1\n"
                      "creator: xdebug 3.2.0 (PHP 8.2.7)\n"
                      "cmd: /srv/shop/index.php\n"
                      "positions: line\n"
                      "events: Time_(10ns) Memory_(bytes)\n"
                      "\n"
                      "fl=(1) index.php\n"
                      "fn=(1) ") +
           function +
           "\n"
           "3 412000 0\n"
           "fl=(1)\n"
           "fn=(2) {main}\n"
           "9 5200 0\n"
           "cfl=(1)\n"
           "cfn=(1)\n"
           "calls=1 3\n"
           "9 412000 0\n"
           "summary: 417200 0\n";
}

/// Writes `content` as `path`, modified `age` ago, so the listing's order is known.
void writeAged(const QString &path, const QByteArray &content, std::chrono::seconds age)
{
    test::writeFile(path, content);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-age.count()),
                                 QFileDevice::FileModificationTime));
}

QStringList rowNames(const DebuggerCapturesCard &card)
{
    QStringList names;
    for (const QLabel *name : card.findChildren<QLabel *>(u"captureName"_s)) {
        names << name->text();
    }
    return names;
}

QPushButton *rowButton(const DebuggerCapturesCard &card, const QString &name, const QString &button)
{
    for (QWidget *row : card.findChildren<QWidget *>(u"captureRow"_s)) {
        if (row->findChild<QLabel *>(u"captureName"_s)->text() == name) {
            return row->findChild<QPushButton *>(button);
        }
    }
    return nullptr;
}

TEST(DebuggerCapturesCard, ListsAChosenFolderInspectsItsCapturesAndHandsThemToTheDesktop)
{
    test::ModelInHome home;
    home.load();
    home->databaseDiscovery().finishDatabaseOffer();
    const QString folder = home.filePath(u"captures"_s);
    writeAged(folder + u"/cachegrind.out.older"_s, capture("older"), 120s);
    writeAged(folder + u"/cachegrind.out.newer"_s, capture("newer"), 60s);
    writeAged(folder + u"/notes.md"_s, "not a capture", 30s);
    MainWindow window(&home.model());
    window.resize(1180, 900);
    window.show();
    home->viewState().setSelection(Destination::debugger);
    auto *workspace = window.findChild<DebuggerWorkspaceView *>(u"debuggerWorkspace"_s);
    ASSERT_NE(workspace, nullptr);
    auto *page = qobject_cast<DebuggerView *>(workspace->toolPage());
    ASSERT_NE(page, nullptr);
    DebuggerCapturesCard *card = page->captures();
    auto *empty = card->findChild<QLabel *>(u"capturesEmpty"_s);
    auto *folderLabel = card->findChild<QLabel *>(u"captureFolder"_s);
    auto *refresh = card->findChild<QPushButton *>(u"refreshCaptures"_s);
    auto *choose = card->findChild<QPushButton *>(u"chooseCaptureFolder"_s);
    ASSERT_TRUE(empty && folderLabel && refresh && choose);
    ASSERT_TRUE(test::waitUntil([&] { return card->isVisible(); }));
    EXPECT_FALSE(refresh->isVisible()) << "no folder to list again";

    // The panel cancelled: still following, nothing listed.
    FileDialogScript::script();
    FileDialogScript::answerNext(std::nullopt);
    QTest::mouseClick(choose, Qt::LeftButton);
    EXPECT_TRUE(card->isFollowing());
    EXPECT_FALSE(card->profilesDirectory().has_value());
    EXPECT_FALSE(folderLabel->isVisible());

    FileDialogScript::answerNext(folder);
    QTest::mouseClick(choose, Qt::LeftButton);
    const std::vector<FileRequest> requests = FileDialogScript::takeRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests.back().prompt, u"Choose Captures"_s);
    EXPECT_EQ(requests.back().kind, FileRequest::Kind::folder);
    ASSERT_TRUE(test::waitUntil([&] { return card->profiles().size() == 2; }));
    EXPECT_FALSE(card->isFollowing()) << "a chosen folder ends following";
    EXPECT_EQ(rowNames(*card), (QStringList{u"cachegrind.out.newer"_s, u"cachegrind.out.older"_s}));
    EXPECT_TRUE(folderLabel->isVisible());
    EXPECT_EQ(folderLabel->text(), folder);
    EXPECT_TRUE(refresh->isVisible());
    EXPECT_FALSE(empty->isVisible());
    for (const QString &name : rowNames(*card)) {
        EXPECT_TRUE(rowButton(*card, name, u"inspectCapture"_s)->isEnabled())
            << "no capture of a chosen folder records";
    }

    // A capture written since shows after Refresh, at the top.
    writeAged(folder + u"/cachegrind.out.latest"_s, capture("latest"), 0s);
    EXPECT_EQ(card->profiles().size(), 2u) << "a chosen folder is not watched";
    QTest::mouseClick(refresh, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return card->profiles().size() == 3; }));
    EXPECT_EQ(rowNames(*card).front(), u"cachegrind.out.latest"_s);

    QTest::mouseClick(rowButton(*card, u"cachegrind.out.older"_s, u"inspectCapture"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return card->explorer() != nullptr && card->explorer()->isReady() && !card->isLoadingProfile();
        },
        30s));
    EXPECT_EQ(card->profilePath(), folder + u"/cachegrind.out.older"_s);

    // A file that is no capture: the page says why and the capture shown stays.
    writeAged(folder + u"/cachegrind.out.broken"_s, "this is not a cachegrind file\n", 0s);
    QTest::mouseClick(refresh, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return card->profiles().size() == 4; }));
    QSignalSpy errors(card, &DebuggerCapturesCard::errorReported);
    QTest::mouseClick(rowButton(*card, u"cachegrind.out.broken"_s, u"inspectCapture"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !card->isLoadingProfile() && !errors.isEmpty(); }, 30s));
    const auto sentence = errors.back().at(0).value<std::optional<QString>>();
    EXPECT_EQ(sentence, u"This is not a complete Cachegrind or Callgrind capture."_s);
    EXPECT_EQ(page->error(), sentence);
    EXPECT_EQ(card->profilePath(), folder + u"/cachegrind.out.older"_s);
    ASSERT_NE(card->explorer(), nullptr);

    // A runtime inspection that ends well afterwards leaves the capture's sentence in place.
    QTest::mouseClick(page->findChild<QPushButton *>(u"inspectRuntime"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !page->isInspecting(); }, 60s));
    EXPECT_EQ(page->error(), sentence);

    test::DesktopStandIn desktop;
    QTest::mouseClick(rowButton(*card, u"cachegrind.out.newer"_s, u"openCaptureExternally"_s),
                      Qt::LeftButton);
    QTest::mouseClick(rowButton(*card, u"cachegrind.out.newer"_s, u"showCaptureInFolder"_s), Qt::LeftButton);
    ASSERT_EQ(desktop.opened.size(), 2u);
    EXPECT_EQ(desktop.opened[0], QUrl::fromLocalFile(folder + u"/cachegrind.out.newer"_s));
    EXPECT_EQ(desktop.opened[1], QUrl::fromLocalFile(folder));
    EXPECT_FALSE(home->error().has_value());
}

} // namespace
} // namespace kiv
