// The rows of the connect wizard's handoff and import steps: each follows its server or import in
// place (the same widget, its focus kept) while its mark and texts change, and the keyed list
// makes, keeps, orders and drops rows by id.
#include <memory>

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "DatabaseViewTesting.h"
#include "app/views/databases/DatabaseStatusMark.h"
#include "app/views/databases/ExternalDatabaseHandoffRow.h"
#include "app/views/databases/ExternalDatabaseImportCard.h"
#include "app/views/databases/KeyedRows.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// A list the way the wizard's steps hold their rows: a column ending in a note and a stretch.
struct RowColumn
{
    RowColumn()
    {
        column->addWidget(new QLabel(u"Skipped: legacy"_s, &window));
        column->addStretch(1);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    QWidget window;
    QVBoxLayout *column = new QVBoxLayout(&window);
};

ExternalDatabaseImportCard::Shown failedImport(const QString &error)
{
    return {.objectName = u"import-shop"_s,
            .name = u"Shop MySQL"_s,
            .source = u"127.0.0.1:3306"_s,
            .databases = {u"shop"_s, u"shop_test"_s},
            .destination = u"MySQL 8.4 · 3307"_s,
            .error = error};
}

TEST(DatabaseStatusMark, SwitchesBetweenSpinnerAndSymbolInPlace)
{
    DatabaseStatusMark mark;
    auto *symbol = mark.findChild<QLabel *>();
    ASSERT_NE(symbol, nullptr);
    mark.setSpinning();
    EXPECT_TRUE(mark.isSpinning());
    mark.setSymbol(u"checkmark.circle.fill"_s, TextStyles::Tone::success);
    EXPECT_FALSE(mark.isSpinning());
    EXPECT_EQ(mark.symbolName(), u"checkmark.circle.fill"_s);
    EXPECT_FALSE(symbol->pixmap().isNull());
    // The same symbol after a spin shows again, though nothing about it changed.
    mark.setSpinning();
    mark.setSymbol(u"checkmark.circle.fill"_s, TextStyles::Tone::success);
    EXPECT_FALSE(mark.isSpinning());
    EXPECT_EQ(mark.currentWidget(), symbol);
    EXPECT_EQ(mark.findChild<QLabel *>(), symbol);
}

TEST(ExternalDatabaseHandoffRow, FollowsItsServerThroughEachStateInPlace)
{
    const ExternalDatabaseConnection server = ExternalDatabaseConnection::make(
        QUuid::createUuid(), u"Local MySQL"_s, ServiceKind::mysql, u"127.0.0.1"_s, 3306, std::nullopt,
        std::nullopt, std::nullopt, u"Another app"_s);
    ExternalDatabaseHandoffRow row;
    using State = ExternalDatabaseHandoffRow::State;
    const QString detail = u"Another app · 127.0.0.1:3306"_s;
    struct Case
    {
        State state;
        std::optional<QString> error;
        bool spinning;
        QStringList texts;
    };
    const Case cases[] = {
        {State::waiting, std::nullopt, false, {u"Local MySQL"_s, detail}},
        {State::checking, std::nullopt, true, {u"Local MySQL"_s, detail}},
        {State::failed,
         u"Port 3306 still answers."_s,
         false,
         {u"Local MySQL"_s, detail, u"Port 3306 still answers."_s}},
        {State::stopped, std::nullopt, false, {u"Local MySQL"_s, detail, u"Stopped"_s}},
    };
    auto *mark = row.findChild<DatabaseStatusMark *>();
    ASSERT_NE(mark, nullptr);
    for (const Case &state : cases) {
        row.follow(server, state.state, state.error);
        EXPECT_EQ(test::shownTexts(row), state.texts);
        EXPECT_EQ(mark->isSpinning(), state.spinning);
        EXPECT_EQ(row.findChild<DatabaseStatusMark *>(), mark) << "the row keeps its widgets";
    }
    EXPECT_EQ(mark->symbolName(), u"checkmark.circle.fill"_s);
    EXPECT_EQ(row.objectName(), u"handoff-"_s + server.id.toString(QUuid::WithoutBraces).toUpper());
}

TEST(ExternalDatabaseImportCard, FollowsItsImportAndKeepsTheFocusOnItsButton)
{
    RowColumn rows;
    auto *card = new ExternalDatabaseImportCard(&rows.window);
    rows.column->insertWidget(0, card);
    card->follow({.name = u"Shop MySQL"_s, .databases = {u"shop"_s, u"shop_test"_s}});
    EXPECT_TRUE(test::shownTexts(*card).contains(u"2 databases"_s));
    EXPECT_EQ(card->findChild<QPushButton *>(u"reviewAgain"_s)->isVisible(), false);

    card->follow(failedImport(u"The table shop.orders differs."_s));
    QPushButton *review = test::buttonNamed(*card, u"reviewAgain"_s);
    ASSERT_NE(review, nullptr);
    review->setFocus();
    ASSERT_TRUE(review->hasFocus());
    card->follow(failedImport(u"The table shop.items differs."_s));
    const QStringList texts = test::shownTexts(*card);
    EXPECT_TRUE(texts.contains(u"Needs Attention"_s));
    EXPECT_TRUE(texts.contains(u"The table shop.items differs."_s));
    EXPECT_FALSE(texts.contains(u"The table shop.orders differs."_s));
    EXPECT_EQ(test::buttonNamed(*card, u"reviewAgain"_s), review);
    EXPECT_TRUE(review->hasFocus()) << "an update keeps the focus where the user put it";
    QSignalSpy reviewed(card, &ExternalDatabaseImportCard::reviewAgainRequested);
    QTest::keyClick(review, Qt::Key_Space);
    EXPECT_EQ(reviewed.count(), 1);

    // Running: the spinner, the step and the share done.
    ExternalDatabaseImportCard::Shown running = failedImport({});
    running.error.reset();
    running.active = true;
    running.progress = u"Copying shop…"_s;
    running.fraction = 0.25;
    card->follow(running);
    auto *bar = card->findChild<QProgressBar *>(u"importProgress"_s);
    EXPECT_TRUE(card->findChild<DatabaseStatusMark *>()->isSpinning());
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->value(), 250);
    EXPECT_TRUE(test::shownTexts(*card).contains(u"Copying shop…"_s));
    EXPECT_FALSE(review->isVisible());

    // Imported: the service's actions, which wait while another check runs.
    ExternalDatabaseImportCard::Shown imported = running;
    imported.active = false;
    imported.imported = true;
    imported.checking = true;
    card->follow(imported);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(test::shownTexts(*card).contains(u"Imported"_s));
    QPushButton *show = test::buttonNamed(*card, u"showImportedService"_s);
    ASSERT_NE(show, nullptr);
    EXPECT_FALSE(show->isEnabled());
    imported.checking = false;
    card->follow(imported);
    EXPECT_TRUE(show->isEnabled());
    QSignalSpy shown(card, &ExternalDatabaseImportCard::showServiceRequested);
    QTest::mouseClick(show, Qt::LeftButton);
    EXPECT_EQ(shown.count(), 1);
}

TEST(KeyedRows, KeepsEachRowByIdInTheItemsOrderAndDropsTheGone)
{
    RowColumn rows;
    KeyedRows<ExternalDatabaseImportCard> keyed(rows.column);
    int made = 0;
    const auto make = [&](const QUuid &) {
        ++made;
        return new ExternalDatabaseImportCard(&rows.window);
    };
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
    const QUuid third = QUuid::createUuid();

    const std::vector<ExternalDatabaseImportCard *> shown = keyed.follow({first, second}, make);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(rows.column->itemAt(0)->widget(), shown[0]);
    EXPECT_EQ(rows.column->itemAt(1)->widget(), shown[1]);
    EXPECT_EQ(rows.column->count(), 4) << "the rows come before what the column held";
    shown[1]->follow(failedImport(u"The table shop.orders differs."_s));
    QApplication::processEvents();
    QPushButton *review = test::buttonNamed(*shown[1], u"reviewAgain"_s);
    ASSERT_NE(review, nullptr);
    review->setFocus();
    ASSERT_TRUE(review->hasFocus());

    const QPointer<ExternalDatabaseImportCard> gone = shown[0];
    const std::vector<ExternalDatabaseImportCard *> next = keyed.follow({third, second}, make);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(made, 3);
    EXPECT_EQ(next[1], shown[1]) << "a row whose item stays is the same widget";
    EXPECT_TRUE(review->hasFocus());
    EXPECT_EQ(rows.column->itemAt(0)->widget(), next[0]);
    EXPECT_EQ(rows.column->itemAt(1)->widget(), next[1]);
    EXPECT_EQ(rows.column->count(), 4);
    ASSERT_FALSE(gone.isNull()) << "a gone row goes once its own slots have returned";
    EXPECT_FALSE(gone->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());

    const std::vector<ExternalDatabaseImportCard *> swapped = keyed.follow({second, third}, make);
    EXPECT_EQ(made, 3);
    EXPECT_EQ(swapped[0], next[1]);
    EXPECT_EQ(swapped[1], next[0]);
    EXPECT_EQ(rows.column->itemAt(0)->widget(), next[1]);
    EXPECT_EQ(rows.column->itemAt(1)->widget(), next[0]);
    EXPECT_TRUE(review->hasFocus()) << "moving a row keeps the focus in it";
    EXPECT_TRUE(keyed.follow({}, make).empty());
    EXPECT_EQ(rows.column->count(), 2);
}

} // namespace
} // namespace kiv
