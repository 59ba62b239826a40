// The PHP preview's notice and install sheet: Details… opens the compatibility popover for the
// version the notice names, and the sheet asks for the install only when its Install button is
// pressed, never on Cancel.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/views/runtimes/PHPPreviewInstallSheet.h"
#include "app/views/runtimes/PHPPreviewNotice.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(PHPPreviewNotice, DetailsOpensThePopoverOfTheNamedVersionUnderTheNotice)
{
    QWidget page;
    auto *notice = new PHPPreviewNotice(&page);
    notice->setVersion(u"8.6.0RC1"_s);
    page.resize(600, 80);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QTest::mouseClick(notice->findChild<QPushButton *>(u"previewDetailsButton"_s), Qt::LeftButton);
    QWidget *popover = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        popover = notice->findChild<QWidget *>(u"previewDetailsPopover"_s);
        return popover && popover->isVisible();
    }));
    EXPECT_EQ(popover->findChild<QLabel *>(u"previewTitle"_s)->text(), u"PHP 8.6.0RC1 Preview"_s);
    // Under the notice, covering none of it (the platform may add its frame to the place asked for).
    const QRect shownAt = popover->geometry();
    const QRect noticeAt(notice->mapToGlobal(QPoint(0, 0)), notice->size());
    EXPECT_GE(shownAt.top(), noticeAt.bottom()) << "just under the notice";
    EXPECT_FALSE(shownAt.intersects(noticeAt));
    EXPECT_EQ(popover->width(), 370);
    popover->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(notice->findChild<QWidget *>(u"previewDetailsPopover"_s), nullptr) << "a closed popover goes";
}

TEST(PHPPreviewInstallSheet, AsksForTheInstallOnlyWhenInstallIsPressed)
{
    const struct
    {
        const char *button;
        int requests;
        QDialog::DialogCode result;
    } cases[] = {
        {"cancelPreviewInstall", 0, QDialog::Rejected},
        {"confirmPreviewInstall", 1, QDialog::Accepted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.button);
        QWidget page;
        page.show();
        auto *sheet = new PHPPreviewInstallSheet(u"8.6.0RC1"_s, &page);
        QSignalSpy requested(sheet, &PHPPreviewInstallSheet::installRequested);
        QSignalSpy finished(sheet, &QDialog::finished);
        sheet->open();
        ASSERT_TRUE(test::waitUntil([&] { return sheet->isVisible(); }));
        EXPECT_EQ(sheet->windowTitle(), u"PHP 8.6.0RC1 Preview"_s);
        QTest::mouseClick(sheet->findChild<QPushButton *>(QString::fromLatin1(c.button)), Qt::LeftButton);
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.front().at(0).toInt(), c.result);
        EXPECT_EQ(requested.count(), c.requests);
    }
}

} // namespace
} // namespace kiv
