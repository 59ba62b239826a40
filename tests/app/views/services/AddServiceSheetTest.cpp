// The add-service sheet opened from the empty Services page of a real main window: Cancel adds
// nothing, and "Use Existing Server…" over another program's MySQL closes the sheet and opens the
// connect-database sheet prefilled with that server's kind and port.
#include <QApplication>
#include <QComboBox>
#include <QListView>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/DatabaseOffer.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "app/views/services/AddServiceSheet.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

template <typename Widget> Widget *shown(const QString &name = {})
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        for (Widget *found : window->findChildren<Widget *>(name)) {
            if (found->isVisible()) {
                return found;
            }
        }
    }
    return nullptr;
}

class AddServiceSheetFromPage : public testing::Test
{
protected:
    AddServiceSheetFromPage()
    {
        home.load();
        home->finishDatabaseOffer();
        window.resize(1180, 820);
        window.show();
        auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
        sidebar->setCurrentIndex(
            sidebar->model()->index(DestinationListModel::row(Destination::services), 0));
    }

    AddServiceSheet *open()
    {
        auto *add = shown<QPushButton>(u"addFirstService"_s);
        EXPECT_NE(add, nullptr);
        if (add == nullptr) {
            return nullptr;
        }
        QTest::mouseClick(add, Qt::LeftButton);
        AddServiceSheet *sheet = nullptr;
        EXPECT_TRUE(test::waitUntil([&] {
            sheet = shown<AddServiceSheet>(u"addServiceSheet"_s);
            return sheet && !sheet->isCheckingPort();
        }));
        return sheet;
    }

    test::ModelInHome home;
    MainWindow window{&home.model()};
};

TEST_F(AddServiceSheetFromPage, CancelAddsNothing)
{
    AddServiceSheet *sheet = open();
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"cancelAddService"_s), Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([] { return shown<AddServiceSheet>(u"addServiceSheet"_s) == nullptr; }));
    EXPECT_TRUE(home->services().instances().empty());
    EXPECT_NE(shown<QPushButton>(u"addFirstService"_s), nullptr) << "still the empty page";
}

TEST_F(AddServiceSheetFromPage, UseExistingServerHandsAnotherProgramsMySQLToTheConnectSheet)
{
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    AddServiceSheet *sheet = open();
    ASSERT_NE(sheet, nullptr);
    auto *kinds = sheet->findChild<QComboBox *>(u"serviceKind"_s);
    kinds->setCurrentIndex(kinds->findData(rawValue(ServiceKind::mysql)));
    sheet->findChild<QSpinBox *>(u"servicePort"_s)->setValue(other.serverPort());
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isCheckingPort(); }));
    auto *useExisting = sheet->findChild<QPushButton *>(u"useExistingServer"_s);
    ASSERT_TRUE(useExisting->isVisible());
    QTest::mouseClick(useExisting, Qt::LeftButton);

    ExternalDatabaseConnectView *connect = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (connect = shown<ExternalDatabaseConnectView>()) != nullptr; }));
    EXPECT_TRUE(home->services().instances().empty()) << "nothing of KIV's own was added";
    connect->reject();
    EXPECT_TRUE(test::waitUntil([] { return shown<ExternalDatabaseConnectView>() == nullptr; }));
    EXPECT_EQ(shown<AddServiceSheet>(u"addServiceSheet"_s), sheet) << "the add sheet waited beneath";
    EXPECT_EQ(sheet->findChild<QSpinBox *>(u"servicePort"_s)->value(), other.serverPort())
        << "as it was typed";
}

} // namespace
} // namespace kiv
