// The settings sheet of the PHP found on this machine: the configuration file it loaded is the
// one Copy puts on the clipboard and Open Configuration hands to the desktop, and Done closes the
// sheet without a save.
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "DesktopStandIn.h"
#include "ModelInHome.h"
#include "app/support/CopyButton.h"
#include "app/views/runtimes/PHPSettingsSheet.h"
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
    auto *sheet = new PHPSettingsSheet(&home.model().runtimeChanges(), &home.model().viewState(),
                                       home.model().packageSources(), found.front(), &page);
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

} // namespace
} // namespace kiv
