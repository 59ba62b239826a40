// The Reverb panel opened from the Services page's menu of a real main window, over a server built
// by Debian's Composer from the local package repository: its auto-start toggle and its settings
// reach the manager's record, Remove takes the stopped server away and leaves the empty state, and
// Done closes the panel.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "CreatorsTestSupport.h"
#include "ModelInHome.h"
#include "app/model/AppDatabaseDiscovery.h"
#include "app/shell/AreaContexts.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/views/services/ReverbConfigurationSheet.h"
#include "app/views/services/ReverbView.h"
#include "core/creators/ReverbManager.h"
#include "core/runtimes/RuntimeManager.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

class ReverbViewFromServicesPage : public testing::Test
{
protected:
    ReverbViewFromServicesPage()
    {
        MessageBoxScript::script();
        test::useLocalComposerRepository(home.root());
        home.load();
        home->databaseDiscovery().finishDatabaseOffer();
        window.resize(1180, 820);
        window.show();
        auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
        sidebar->setCurrentIndex(
            sidebar->model()->index(DestinationListModel::row(Destination::services), 0));
    }

    ReverbView *open()
    {
        window.findChild<QAction *>(u"showWebSockets"_s)->trigger();
        ReverbView *panel = nullptr;
        EXPECT_TRUE(test::waitUntil([&] {
            panel = window.findChild<ReverbView *>(u"reverbView"_s);
            return panel && panel->isVisible();
        }));
        return panel;
    }

    ReverbInstance only() { return home->reverb().instances().front(); }

    test::ModelInHome home;
    MainWindow window{&home.model()};
};

TEST_F(ReverbViewFromServicesPage, TogglesAutoStartEditsAndRemovesAStoppedServer)
{
    QPointer<ReverbView> panel = open();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->findChild<EmptyPanel *>()->isVisible());
    QTest::mouseClick(panel->findChild<QPushButton *>(u"newReverbServer"_s), Qt::LeftButton);
    ReverbConfigurationSheet *sheet = nullptr;
    ASSERT_TRUE(
        test::waitUntil([&] { return (sheet = panel->findChild<ReverbConfigurationSheet *>()) != nullptr; }));
    const quint16 port = test::freeLoopbackPort();
    sheet->findChild<QLineEdit *>(u"reverbName"_s)->setText(u"Chat"_s);
    sheet->findChild<QLineEdit *>(u"reverbPort"_s)->setText(QString::number(port));
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"saveReverb"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return home->reverb().instances().size() == 1; }, 300s))
        << sheet->findChild<ErrorLine *>(u"reverbError"_s)->message().toStdString();
    ASSERT_TRUE(test::waitUntil([&] {
        auto *open = panel->findChild<ReverbConfigurationSheet *>();
        return open == nullptr || !open->isVisible();
    }));
    EXPECT_FALSE(panel->findChild<EmptyPanel *>()->isVisible());
    EXPECT_EQ(panel->findChild<QLabel *>(u"reverbAddress"_s)->text(), u"ws://127.0.0.1:%1"_s.arg(port));

    // Auto-start is the record's own, both ways.
    auto *autoStart = panel->findChild<QCheckBox *>(u"reverbAutoStartToggle"_s);
    EXPECT_EQ(autoStart->isChecked(), only().autoStart);
    const bool before = only().autoStart;
    autoStart->click();
    EXPECT_EQ(only().autoStart, !before);
    EXPECT_EQ(autoStart->isChecked(), !before);
    autoStart->click();
    EXPECT_EQ(only().autoStart, before);

    // Settings opens the sheet over the saved values; a new name reaches the record.
    auto *settings = panel->findChild<QPushButton *>(u"reverbSettings"_s);
    ASSERT_TRUE(settings->isEnabled()) << "a stopped server can be edited";
    QTest::mouseClick(settings, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] {
        sheet = panel->findChild<ReverbConfigurationSheet *>();
        return sheet && sheet->isVisible();
    }));
    EXPECT_EQ(sheet->findChild<QLineEdit *>(u"reverbName"_s)->text(), u"Chat"_s);
    EXPECT_EQ(sheet->findChild<QLineEdit *>(u"reverbPort"_s)->text(), QString::number(port));
    sheet->findChild<QLineEdit *>(u"reverbName"_s)->setText(u"Chat room"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"saveReverb"_s), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return only().name == u"Chat room"_s; }, 60s))
        << sheet->findChild<ErrorLine *>(u"reverbError"_s)->message().toStdString();
    EXPECT_EQ(home->reverb().instances().size(), 1U) << "edited, not added";

    // Remove takes the stopped server away and the panel is empty again.
    ASSERT_TRUE(test::waitUntil([&] {
        auto *open = panel->findChild<ReverbConfigurationSheet *>();
        return open == nullptr || !open->isVisible();
    }));
    auto *remove = panel->findChild<QPushButton *>(u"reverbRemove"_s);
    ASSERT_TRUE(remove->isEnabled());
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_TRUE(home->reverb().instances().empty());
    EXPECT_TRUE(panel->findChild<EmptyPanel *>()->isVisible());
    EXPECT_TRUE(panel->findChild<QPushButton *>(u"newReverbServer"_s)->isEnabled());

    QTest::mouseClick(panel->findChild<QPushButton *>(u"reverbDone"_s), Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return panel.isNull(); })) << "the page's panel closes and goes";
}

TEST(ReverbConfigurationSheet, OpeningAFailuresDetailsGrowsTheSheetAndKeepsEveryField)
{
    test::ModelInHome home;
    home.load(); // Debian's PHP and Composer, which a new server needs
    ReverbView panel(servicesContextOf(home.model()));
    panel.show();
    QTest::mouseClick(panel.findChild<QPushButton *>(u"newReverbServer"_s), Qt::LeftButton);
    ReverbConfigurationSheet *sheet = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        sheet = panel.findChild<ReverbConfigurationSheet *>();
        return sheet && sheet->isVisible();
    }));
    // What a failed Composer run leaves: its sentence, then the tool's output behind "Details".
    QString output;
    for (int line = 1; line <= 30; ++line) {
        output += u"\n  - Downloading laravel/reverb (line %1)"_s.arg(line);
    }
    sheet->findChild<ErrorLine *>(u"reverbError"_s)
        ->setMessage(
            u"Composer could not install the Reverb server. Check the network connection and try again."_s +
            output);
    QTest::mouseClick(sheet->findChild<QToolButton *>(u"errorDetailsDisclosure"_s), Qt::LeftButton);
    const auto fieldsKeepTheirHeight = [&] {
        for (const char *name : {"reverbName", "reverbPort", "reverbOrigins"}) {
            const auto *field = sheet->findChild<QLineEdit *>(QString::fromLatin1(name));
            if (field->height() < field->sizeHint().height()) {
                return false;
            }
        }
        return sheet->findChild<QWidget *>(u"errorDetails"_s)->isVisible();
    };
    EXPECT_TRUE(test::waitUntil(fieldsKeepTheirHeight)) << "the sheet grows for the details";
    test::saveScreenshot(*sheet, u"services"_s, u"reverb-configuration-details"_s);
}

} // namespace
} // namespace kiv
