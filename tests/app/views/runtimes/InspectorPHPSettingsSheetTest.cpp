// The settings sheet of the PHP found on this machine: the configuration file it loaded is the
// one Copy puts on the clipboard and Open Configuration hands to the desktop, and Done closes the
// sheet without a save. A runtime operation elsewhere leaves the form in the user's hands and
// holds only Save.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "DesktopStandIn.h"
#include "ModelInHome.h"
#include "app/shell/AreaContexts.h"
#include "app/support/CopyButton.h"
#include "app/views/runtimes/PHPSettingsSheet.h"
#include "core/routing/LocalHelperRegistration.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/runtimes/RuntimeSources.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

TEST(PHPSettingsSheet, CopiesAndOpensTheLoadedConfigurationAndDoneSavesNothing)
{
    test::ModelInHome home;
    home.load();
    const std::vector<RuntimeInstallation> found =
        RuntimeSources::externalInstallations(home->runtimes().installations(), RuntimeFamily::php);
    if (found.empty()) {
        GTEST_SKIP() << "no PHP outside the data root on this machine";
    }
    QWidget page;
    page.show();
    auto *sheet = new PHPSettingsSheet(runtimesContextOf(home.model()), found.front(), &page);
    QSignalSpy finished(sheet, &QDialog::finished);
    sheet->open();
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isVisible() && !sheet->isBusy(); }, 60s))
        << sheet->message().value_or(u""_s).toStdString();
    auto *copy = sheet->findChild<CopyButton *>(u"copySettingsPath"_s);
    auto *open = sheet->findChild<QPushButton *>(u"openConfiguration"_s);
    if (!copy->isVisible() || !open->isVisible()) {
        GTEST_SKIP() << "this PHP loads no configuration file: "
                     << sheet->message().value_or(u""_s).toStdString();
    }
    QApplication::clipboard()->clear();
    QTest::mouseClick(copy, Qt::LeftButton);
    const QString path = QApplication::clipboard()->text();
    EXPECT_TRUE(QFileInfo(path).isAbsolute()) << path.toStdString();
    EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();

    test::DesktopStandIn desktop;
    QTest::mouseClick(open, Qt::LeftButton);
    ASSERT_EQ(desktop.opened.size(), 1u);
    EXPECT_EQ(desktop.opened.front(), QUrl::fromLocalFile(path)) << "the file shown is the file opened";
    EXPECT_FALSE(home->error().has_value());

    QTest::mouseClick(sheet->findChild<QPushButton *>(u"doneButton"_s), Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.front().at(0).toInt(), QDialog::Rejected);
    EXPECT_FALSE(sheet->findChild<QWidget *>(u"settingsSaved"_s)->isVisible());
}

QCoro::Task<> settingsDownloadUntilCancelled(CancellationToken cancel)
{
    co_await LocalHelperRegistration::cancellableSleep(cancel)(10min);
}

TEST(PHPSettingsSheet, TypingGoesOnWhileAnotherRuntimeInstallsAndOnlySaveWaits)
{
    test::ModelInHome home;
    home.load();
    const std::vector<RuntimeInstallation> found =
        RuntimeSources::externalInstallations(home->runtimes().installations(), RuntimeFamily::php);
    if (found.empty()) {
        GTEST_SKIP() << "no PHP outside the data root on this machine";
    }
    QWidget page;
    page.show();
    auto *sheet = new PHPSettingsSheet(runtimesContextOf(home.model()), found.front(), &page);
    sheet->open();
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isVisible() && !sheet->isBusy(); }, 60s))
        << sheet->message().value_or(u""_s).toStdString();
    auto *source = sheet->findChild<QComboBox *>(u"memory_limit-source"_s);
    auto *field = sheet->findChild<QLineEdit *>(u"memory_limit"_s);
    auto *save = sheet->findChild<QPushButton *>(u"saveSettings"_s);
    auto *done = sheet->findChild<QPushButton *>(u"doneButton"_s);
    if (source->currentIndex() == 1) {
        QTest::keyClick(source, Qt::Key_Up);
    }
    QTest::keyClick(source, Qt::Key_Down);
    ASSERT_EQ(source->currentText(), u"Custom"_s);
    ASSERT_TRUE(field->isEnabled());
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, u"3"_s);

    ASSERT_TRUE(
        home->runtimeDownloads().enqueue(RuntimeRelease{RuntimeFamily::node, u"22.4.0"_s, {}, u"22.4.0"_s},
                                         [](RuntimeRelease, CancellationToken cancel) {
                                             return settingsDownloadUntilCancelled(std::move(cancel));
                                         }));
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isBusy(); }));
    QTest::keyClicks(field, u"84M"_s);
    EXPECT_EQ(field->text(), u"384M"_s);
    EXPECT_TRUE(field->isEnabled());
    EXPECT_TRUE(field->hasFocus()) << "the cursor stays in the field typed in";
    EXPECT_TRUE(source->isEnabled());
    EXPECT_TRUE(done->isEnabled());
    EXPECT_FALSE(save->isEnabled()) << "a save waits for the other operation";

    test::awaitWithin(home->runtimeDownloads().cancelAndWait());
    EXPECT_TRUE(test::waitUntil([&] { return save->isEnabled(); }));
    EXPECT_EQ(field->text(), u"384M"_s);
    QTest::mouseClick(done, Qt::LeftButton);
}

} // namespace
} // namespace kiv
