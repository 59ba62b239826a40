// The view kit: the symbol table against the installed icon theme, the copy button's clipboard
// and confirmation, the disclosure button, the error line, the label that shortens a path to its
// width, the scrolling page, the sheet frame and busy lock, the search tool bar and picker row,
// the size and path texts, the message-box and file-dialog seams that let tests answer for a
// person; the launch of work nobody awaits, whose failure reaches the banner; and the references a
// page's context holds, which are never null.
#include <algorithm>
#include <functional>
#include <limits>
#include <type_traits>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStyleOptionToolButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/model/Destination.h"
#include "app/shell/AreaContexts.h"
#include "app/support/BusySheetLock.h"
#include "app/support/ComboChoices.h"
#include "app/support/CopyButton.h"
#include "app/support/DisclosureButton.h"
#include "app/support/ElidedLabel.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/HomeRelativePath.h"
#include "app/support/LayoutRows.h"
#include "app/support/MenuRefill.h"
#include "app/support/MessageBoxes.h"
#include "app/support/PageHeading.h"
#include "app/support/PhpTargetPicker.h"
#include "app/support/PickerItems.h"
#include "app/support/Ref.h"
#include "app/support/ScrollingPage.h"
#include "app/support/SearchToolBar.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/SourcePickerRow.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "core/foundation/ByteSize.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/projects/ProjectTaskKind.h"
#include "core/sites/Site.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(Symbols, EverySymbolOfTheTableAndOfTheCoreRecordsDrawsFromTheInstalledTheme)
{
    Symbols::installFallbackTheme(QApplication::palette());
    QStringList used = Symbols::names();
    for (const Destination destination : Destinations::all()) {
        used << Destinations::symbol(destination);
    }
    for (const SiteKind kind : allSiteKinds()) {
        used << symbol(kind);
    }
    for (const ProjectTaskKind kind :
         {ProjectTaskKind::queue, ProjectTaskKind::scheduler, ProjectTaskKind::reverb,
          ProjectTaskKind::frontend, ProjectTaskKind::composerInstall, ProjectTaskKind::npmInstall}) {
        used << ProjectTaskKinds::symbol(kind);
    }
    for (const QString &name : used) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(Symbols::names().contains(name));
        if (Symbols::themeName(name).isEmpty()) {
            EXPECT_TRUE(Symbols::isOwnDrawing(name));
        } else {
            EXPECT_TRUE(QIcon::hasThemeIcon(Symbols::themeName(name)));
        }
        EXPECT_FALSE(Symbols::icon(name).pixmap(16, 16).isNull());
    }
    EXPECT_TRUE(Symbols::icon(u"no.such.symbol"_s).isNull());
    // A second row for a name is never reached: the lookup stops at the first.
    const QStringList names = Symbols::names();
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size());
}

TEST(CopyButton, CopiesItsValueAndConfirmsForAMomentBeforeReadingCopyAgain)
{
    CopyButton button(u"http://127.0.0.1:8080"_s);
    EXPECT_EQ(button.toolTip(), u"Copy"_s);
    EXPECT_EQ(button.accessibleName(), u"Copy"_s);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"http://127.0.0.1:8080"_s);
    EXPECT_EQ(button.toolTip(), u"Copied"_s);
    EXPECT_TRUE(button.isShowingConfirmation());
    EXPECT_TRUE(test::waitUntil([&] { return button.toolTip() == u"Copy"_s; }));
}

TEST(ElidedLabel, ShortensInTheMiddleToItsWidthAndKeepsTheWholeTextToReadAndCopy)
{
    const QString path =
        u"/home/ada/.local/share/KIV/php/configurations/b71259b4df37fc8830105e48a48c3bc5/php.ini"_s;
    ElidedLabel label;
    label.setFullText(path);
    label.resize(label.sizeHint());
    label.show();
    EXPECT_EQ(label.text(), path);
    EXPECT_FALSE(label.isElided());
    EXPECT_TRUE(label.toolTip().isEmpty()) << "nothing hidden, nothing to hover for";
    EXPECT_LT(label.minimumSizeHint().width(), label.sizeHint().width()) << "a layout may narrow it";

    label.resize(160, label.height());
    ASSERT_TRUE(label.isElided());
    EXPECT_TRUE(label.text().startsWith(u"/home"_s)) << label.text().toStdString();
    EXPECT_TRUE(label.text().endsWith(u"php.ini"_s)) << label.text().toStdString();
    EXPECT_TRUE(label.text().contains(u'…'));
    EXPECT_EQ(label.toolTip(), path);
    QGuiApplication::clipboard()->clear();
    QTest::keySequence(&label, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), path) << "the copy is the whole path";

    label.resize(label.sizeHint());
    EXPECT_EQ(label.text(), path) << "grown again, the whole text comes back";
    label.setHoverText(u"the full folder"_s);
    EXPECT_EQ(label.toolTip(), u"the full folder"_s);
}

TEST(TextLabels, EachPieceDrawsItsStyleAndShowsMarkupAsTyped)
{
    struct Case
    {
        const char *label;
        std::function<QLabel *(const QString &, QWidget *)> make;
        bool wrapped;
        bool secondary;
        bool smaller;
        QFont::Weight weight;
    };
    const Case cases[] = {
        {"secondary text", [](const QString &t, QWidget *p) { return secondaryText(t, p); }, true, true,
         false, QFont::Normal},
        {"secondary caption", [](const QString &t, QWidget *p) { return secondaryText(t, p, true); }, true,
         true, true, QFont::Normal},
        {"secondary line", [](const QString &t, QWidget *p) { return secondaryLine(t, p); }, false, true,
         true, QFont::Normal},
        {"secondary body line", [](const QString &t, QWidget *p) { return secondaryLine(t, p, false); },
         false, true, false, QFont::Normal},
        {"wrapped", wrappedText, true, false, false, QFont::Normal},
        {"headline", headlineText, true, false, false, QFont::DemiBold},
        {"medium", mediumText, true, false, false, QFont::Medium},
        {"caption", captionText, false, false, true, QFont::Normal},
    };
    QWidget parent;
    const QFont body = parent.font();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A site or database name may hold an angle bracket; it must never be read as markup.
        QLabel *label = c.make(u"<b>shop</b> & co"_s, &parent);
        EXPECT_EQ(label->parent(), &parent);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text(), u"<b>shop</b> & co"_s);
        EXPECT_EQ(label->wordWrap(), c.wrapped);
        EXPECT_EQ(label->foregroundRole() == QPalette::PlaceholderText, c.secondary);
        EXPECT_EQ(label->font().pointSizeF() < body.pointSizeF(), c.smaller);
        EXPECT_EQ(label->font().weight(), c.weight);
    }

    QLabel *value = selectableText(&parent, u"siteAddress"_s);
    EXPECT_EQ(parent.findChild<QLabel *>(u"siteAddress"_s), value);
    EXPECT_TRUE(value->wordWrap());
    EXPECT_TRUE(value->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard))
        << "a value is copied with the keyboard too";
    EXPECT_NE(value->focusPolicy(), Qt::NoFocus);
    EXPECT_FALSE(selectableText(&parent, u"port"_s, false)->wordWrap());
    // What a reader sees of code: every letter as wide as the next. A font file's fixed-pitch flag
    // is not asked, because some monospaced families installed by desktops leave it unset.
    const QFontMetricsF code(codeText(u"opcache"_s, &parent)->font());
    EXPECT_EQ(code.horizontalAdvance(u"iii"_s), code.horizontalAdvance(u"MMM"_s));
}

TEST(ByteSize, FilesCountInDecimalUnitsAndMemoryInBinaryMultiplesWithTheDesktopsUnitNames)
{
    struct Case
    {
        std::int64_t bytes;
        QString file;
        QString memory;
    };
    const Case cases[] = {
        {0, u"0 bytes"_s, u"0 bytes"_s},
        {1, u"1 byte"_s, u"1 byte"_s},
        {999, u"999 bytes"_s, u"999 bytes"_s},
        {6'300, u"6.3 KB"_s, u"6.2 KB"_s},
        {999'960, u"1.0 MB"_s, u"976.5 KB"_s},
        {12'700'000, u"12.7 MB"_s, u"12.1 MB"_s},
        {3 * 1'048'576, u"3.1 MB"_s, u"3.0 MB"_s},
        {std::numeric_limits<std::int64_t>::max(), u"9.2 EB"_s, u"8.0 EB"_s},
    };
    const QLocale before;
    QLocale::setDefault(QLocale::c());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(fileSizeText(c.bytes), c.file);
        EXPECT_EQ(memorySizeText(c.bytes), c.memory);
    }
    QLocale::setDefault(before);
}

TEST(HomeRelativePath, WritesTheHomeFolderAsATildeOnlyAtAWholeFolderBoundary)
{
    struct Case
    {
        QString path;
        QString shown;
    };
    const QString home = u"/home/al"_s;
    const Case cases[] = {
        {u"/home/al"_s, u"~"_s},
        {u"/home/al/Code/shop"_s, u"~/Code/shop"_s},
        {u"/home/alice/Code"_s, u"/home/alice/Code"_s},
        {u"/srv/home/al"_s, u"/srv/home/al"_s},
        {u""_s, u""_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(homeRelativePath(c.path, home), c.shown);
    }
    EXPECT_EQ(homeRelativePath(u"/home/al/Code"_s, QString()), u"/home/al/Code"_s);
    EXPECT_EQ(abbreviatedHome(QDir::homePath() + u"/.bashrc"_s), u"~/.bashrc"_s);
}

TEST(DialogSeams, ScriptedAnswersArriveLaterInOrderAndARunOutScriptCancels)
{
    MessageBoxScript::script();
    MessageBoxScript::answerNext(true);
    std::vector<bool> answers;
    const Confirmation question{
        .title = u"Remove “blog”?"_s, .text = u"The folder stays."_s, .confirm = u"Remove"_s};
    MessageBoxes::confirm(nullptr, question, [&](bool yes) { answers.push_back(yes); });
    MessageBoxes::confirm(nullptr, question, [&](bool yes) { answers.push_back(yes); });
    EXPECT_TRUE(answers.empty()) << "answered inside the caller's own call";
    ASSERT_TRUE(test::waitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    EXPECT_EQ(MessageBoxScript::takeShown(),
              (QStringList{u"Remove “blog”?: The folder stays."_s, u"Remove “blog”?: The folder stays."_s}));

    FileDialogScript::script();
    FileDialogScript::answerNext(u"/srv/projects"_s);
    FileDialogScript::answerNext(std::nullopt);
    std::vector<std::optional<QString>> chosen;
    const FileRequest request{.kind = FileRequest::Kind::folder, .prompt = u"Park"_s};
    FileDialogs::choose(nullptr, request, [&](std::optional<QString> path) { chosen.push_back(path); });
    FileDialogs::choose(nullptr, request, [&](std::optional<QString> path) { chosen.push_back(path); });
    FileDialogs::choose(nullptr, request, [&](std::optional<QString> path) { chosen.push_back(path); });
    ASSERT_TRUE(test::waitUntil([&] { return chosen.size() == 3; }));
    EXPECT_EQ(chosen, (std::vector<std::optional<QString>>{u"/srv/projects"_s, std::nullopt, std::nullopt}));
    EXPECT_EQ(FileDialogScript::takeRequests().size(), 3U);
}

/// Reads the options the disclosure button paints with.
class PaintedDisclosure : public DisclosureButton
{
public:
    using DisclosureButton::DisclosureButton;
    QStyleOptionToolButton painted() const
    {
        QStyleOptionToolButton option;
        initStyleOption(&option);
        return option;
    }
};

TEST(DisclosureButton, SpaceOpensAndClosesItAndOnlyTheArrowTellsTheStatesApart)
{
    PaintedDisclosure button(u"Project Configuration"_s);
    EXPECT_EQ(button.accessibleName(), u"Project Configuration"_s);
    EXPECT_TRUE(button.focusPolicy() & Qt::TabFocus);
    const QStyleOptionToolButton closed = button.painted();

    QTest::keyClick(&button, Qt::Key_Space);
    ASSERT_TRUE(button.isChecked());
    EXPECT_EQ(button.arrowType(), Qt::DownArrow);
    const QStyleOptionToolButton open = button.painted();
    EXPECT_FALSE(open.state & QStyle::State_On) << "an open group is not drawn as a pressed button";
    EXPECT_EQ(open.state, closed.state);

    QTest::keyClick(&button, Qt::Key_Space);
    EXPECT_FALSE(button.isChecked());
    EXPECT_EQ(button.arrowType(), Qt::RightArrow);
}

TEST(ErrorLine, KeepsTheSentenceOnTheSymbolsLineHoweverTallTheRowIsMade)
{
    QWidget row;
    auto *layout = new QHBoxLayout(&row);
    auto *error = new ErrorLine(&row);
    layout->addWidget(error);
    error->setMessage(u"A bucket with this name already exists or cannot be changed."_s);
    row.resize(400, 160);
    row.show();
    layout->activate();
    ASSERT_TRUE(error->isVisible());
    auto *text = error->findChild<QLabel *>(u"errorText"_s);
    const QList<QLabel *> labels = error->findChildren<QLabel *>();
    const auto symbol = std::find_if(labels.begin(), labels.end(),
                                     [](QLabel *label) { return label->objectName() != u"errorText"_s; });
    ASSERT_NE(symbol, labels.end());
    EXPECT_GT(error->height(), 100);
    EXPECT_EQ(text->geometry().top(), (*symbol)->geometry().top());
    EXPECT_LT(text->height(), error->height()) << "the sentence is not centred in the tall row";
    EXPECT_EQ(error->message(), u"A bucket with this name already exists or cannot be changed."_s);
}

/// A tool's whole output after the sentence stays out of the line: the sentence shows, the rest
/// waits behind "Details" in a box that scrolls instead of growing past the window. A line that
/// has only said sentences has no box.
TEST(ErrorLine, ShowsTheFirstLineAndKeepsAToolsOutputBehindDetails)
{
    ErrorLine error;
    error.setMessage(u"Enter a numeric port."_s);
    EXPECT_EQ(error.findChild<QPlainTextEdit *>(), nullptr);
    QStringList output{u"Composer could not install the Reverb server."_s};
    for (int line = 1; line <= 60; ++line) {
        output << u"  Problem %1: a package could not be resolved."_s.arg(line);
    }
    error.setMessage(output.join(u'\n'));
    error.resize(400, error.sizeHint().height());
    error.show();
    auto *text = error.findChild<QLabel *>(u"errorText"_s);
    auto *disclosure = error.findChild<QToolButton *>(u"errorDetailsDisclosure"_s);
    auto *details = error.findChild<QPlainTextEdit *>(u"errorDetails"_s);
    EXPECT_EQ(text->text(), u"Composer could not install the Reverb server."_s);
    ASSERT_TRUE(disclosure->isVisible());
    EXPECT_FALSE(details->isVisible());
    EXPECT_EQ(error.message(), output.join(u'\n'));
    QTest::mouseClick(disclosure, Qt::LeftButton);
    EXPECT_TRUE(details->isVisible());
    EXPECT_TRUE(details->toPlainText().endsWith(u"Problem 60: a package could not be resolved."_s));
    EXPECT_LE(error.sizeHint().height(), 260) << "the output scrolls inside its box";

    error.setMessage(u"Enter a numeric port."_s);
    EXPECT_FALSE(disclosure->isVisible());
    EXPECT_FALSE(details->isVisible());
    EXPECT_EQ(text->text(), u"Enter a numeric port."_s);
}

/// A picker that a manager's change refills keeps an open popup and the user's choice; only
/// choices that really changed refill it, and a choice that went falls back.
TEST(ComboChoices, KeepsAnOpenPopupAndTheChoiceAcrossRefills)
{
    QComboBox combo;
    const ComboChoices three{{u"Current"_s, u"Default"_s}, {u"8.2"_s, u"8.2"_s}, {u"7.0"_s, u"7.0"_s}};
    setComboChoices(&combo, three, u"Default"_s);
    EXPECT_EQ(combo.currentData().toString(), u"Default"_s);
    combo.setCurrentIndex(1);
    combo.show();
    combo.showPopup();
    ASSERT_TRUE(combo.view()->isVisible());
    QSignalSpy changes(&combo, &QComboBox::currentIndexChanged);
    EXPECT_FALSE(setComboChoices(&combo, three, u"Default"_s));
    EXPECT_TRUE(combo.view()->isVisible()) << "the same choices leave the open popup alone";
    EXPECT_FALSE(setComboChoices(&combo, {three[0], three[1]}, u"Default"_s));
    EXPECT_EQ(combo.currentData().toString(), u"8.2"_s);
    EXPECT_EQ(combo.count(), 2);
    EXPECT_TRUE(setComboChoices(&combo, {three[0], three[2]}, u"Default"_s));
    EXPECT_EQ(combo.currentData().toString(), u"Default"_s);
    EXPECT_EQ(changes.count(), 0) << "a refill sends no change of its own";
    combo.hidePopup();
}

TEST(MenuRefill, KeepsTheActionsOfAMenuWhoseItemsDidNotChange)
{
    QMenu menu;
    refillMenu(&menu, u"8.0"_s, [](QMenu *into) { into->addAction(u"8.0"_s); });
    ASSERT_EQ(menu.actions().size(), 1);
    QAction *first = menu.actions().front();
    refillMenu(&menu, u"8.0"_s, [](QMenu *into) { into->addAction(u"other"_s); });
    ASSERT_EQ(menu.actions().size(), 1);
    EXPECT_EQ(menu.actions().front(), first);
    refillMenu(&menu, u"8.1"_s, [](QMenu *into) { into->addAction(u"8.1"_s); });
    ASSERT_EQ(menu.actions().size(), 1);
    EXPECT_EQ(menu.actions().front()->text(), u"8.1"_s);
}

TEST(DialogSeams, ANewScriptStartsWithNothingAnEarlierOneLeft)
{
    // What one test answered or saw but did not use must not reach the next.
    MessageBoxScript::script();
    MessageBoxScript::answerNext(true);
    MessageBoxes::inform(nullptr, u"Earlier"_s, u"Left unread."_s);
    FileDialogScript::script();
    FileDialogScript::answerNext(u"/srv/earlier"_s);
    FileDialogs::choose(nullptr, {.kind = FileRequest::Kind::folder, .prompt = u"Earlier"_s},
                        [](std::optional<QString>) {});

    MessageBoxScript::script();
    FileDialogScript::script();
    EXPECT_TRUE(MessageBoxScript::takeShown().isEmpty());
    EXPECT_TRUE(FileDialogScript::takeRequests().empty());
    std::optional<bool> answer;
    MessageBoxes::confirm(nullptr, {.title = u"Now"_s, .text = u"Fresh."_s, .confirm = u"OK"_s},
                          [&](bool yes) { answer = yes; });
    std::optional<std::optional<QString>> chosen;
    FileDialogs::choose(nullptr, {.kind = FileRequest::Kind::folder, .prompt = u"Now"_s},
                        [&](std::optional<QString> path) { chosen = path; });
    ASSERT_TRUE(test::waitUntil([&] { return answer.has_value() && chosen.has_value(); }));
    EXPECT_FALSE(*answer) << "the earlier answer was dropped, so the question counts as cancelled";
    EXPECT_EQ(*chosen, std::nullopt);
}

TEST(PickerItems, ChangesOnlyWhatDiffersSoAnOpenPopupStaysOpenOnItsChoice)
{
    QComboBox picker;
    picker.show();
    updatePickerItems(&picker, {{u".a.example"_s, u"a.example"_s}, {u".b.example"_s, u"b.example"_s}},
                      u"b.example"_s);
    ASSERT_EQ(picker.count(), 2);
    EXPECT_EQ(picker.currentText(), u".b.example"_s);
    picker.showPopup();
    ASSERT_TRUE(test::waitUntil([&] { return picker.view()->isVisible(); }));
    QStandardItem *kept = qobject_cast<QStandardItemModel *>(picker.model())->item(1);

    // A domain added, one renamed, the choice unchanged; then one taken away.
    updatePickerItems(&picker,
                      {{u".a.example"_s, u"a.example"_s},
                       {u".b.example"_s, u"b.example"_s},
                       {u".c.example"_s, u"c.example"_s, false}},
                      u"b.example"_s);
    EXPECT_TRUE(picker.view()->isVisible()) << "the popup stays open";
    EXPECT_EQ(qobject_cast<QStandardItemModel *>(picker.model())->item(1), kept);
    EXPECT_EQ(picker.currentIndex(), 1);
    EXPECT_FALSE(qobject_cast<QStandardItemModel *>(picker.model())->item(2)->isEnabled());
    updatePickerItems(&picker, {{u".b.example"_s, u"b.example"_s}}, u"b.example"_s);
    EXPECT_EQ(picker.count(), 1);
    EXPECT_EQ(picker.currentText(), u".b.example"_s);
    updatePickerItems(&picker, {{u".b.example"_s, u"b.example"_s}}, u"gone.example"_s);
    EXPECT_EQ(picker.currentIndex(), -1) << "a choice no longer listed is no choice";
    picker.hidePopup();
}

TEST(ScrollingPage, FillsItsHostKeepsTheContentAsWideAsTheViewportAndScrollsOnlyATallerOne)
{
    QWidget host;
    ScrollingPage *page = ScrollingPage::fill(&host, {});
    auto *row = new QWidget(page->content());
    row->setFixedHeight(100);
    page->column()->addWidget(row);
    page->column()->addStretch(1);
    host.resize(400, 300);
    host.show();
    const auto settled = [&] {
        return page->content()->width() == page->viewport()->width() &&
               page->content()->height() >= page->viewport()->height();
    };
    ASSERT_TRUE(test::waitUntil(settled));
    EXPECT_EQ(page->geometry(), host.rect()) << "no margin around the page";
    EXPECT_EQ(page->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(page->viewport()->size(), host.size());
    EXPECT_FALSE(page->verticalScrollBar()->isVisible()) << "the content fits";
    const int padding = Spacing::pagePadding;
    EXPECT_EQ(row->geometry(), QRect(padding, padding, 400 - 2 * padding, 100));

    // Taller than the window: the bar shows, and the content keeps the width left beside it.
    row->setFixedHeight(1000);
    ASSERT_TRUE(test::waitUntil([&] { return page->verticalScrollBar()->isVisible() && settled(); }));
    EXPECT_EQ(page->content()->height(), 1000 + 2 * padding);
    EXPECT_LT(page->viewport()->width(), 400);
    EXPECT_EQ(row->width(), page->viewport()->width() - 2 * padding);
    EXPECT_EQ(page->verticalScrollBar()->maximum(), page->content()->height() - page->viewport()->height());

    // A wider window widens the content with it, and no horizontal bar appears.
    host.resize(600, 300);
    ASSERT_TRUE(test::waitUntil([&] { return page->viewport()->width() > 500 && settled(); }));
    EXPECT_EQ(row->width(), page->viewport()->width() - 2 * padding);
    EXPECT_FALSE(page->horizontalScrollBar()->isVisible());
}

TEST(ScrollingPage, TakesItsMarginsSpacingAndScrollBarsFromItsSetup)
{
    ScrollingPage page({.spacing = 5,
                        .margins = {1, 2, 3, 4},
                        .vertical = Qt::ScrollBarAlwaysOn,
                        .horizontal = Qt::ScrollBarAlwaysOff});
    auto *first = new QWidget(page.content());
    first->setFixedHeight(20);
    auto *second = new QWidget(page.content());
    second->setFixedHeight(20);
    page.column()->addWidget(first);
    page.column()->addWidget(second);
    page.column()->addStretch(1);
    page.resize(300, 200);
    page.show();
    ASSERT_TRUE(test::waitUntil([&] { return page.content()->width() == page.viewport()->width(); }));
    EXPECT_TRUE(page.verticalScrollBar()->isVisible()) << "shown although the content fits";
    EXPECT_EQ(page.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(first->geometry(), QRect(1, 2, page.viewport()->width() - 1 - 3, 20));
    EXPECT_EQ(second->geometry().top(), first->geometry().bottom() + 1 + 5);
    EXPECT_EQ(page.widget(), page.content());
}

// Fails once `gate` fires, so the failure comes after the launch has returned, as in the app.
QCoro::Task<> failWhenOpened(QTimer *gate, std::exception_ptr failure, bool *reached)
{
    // Through QCoro's timer wrapper, which waits for a running timer only: a private signal such
    // as timeout() reaches a slot with a null pointer for its private argument, which an awaited
    // signal would bind to a reference.
    co_await qCoro(gate).waitForTimeout();
    *reached = true;
    std::rethrow_exception(failure);
}

TEST(LaunchReported, AFailureNobodyAwaitsShowsItsSentenceInTheBannerAndTheActivityLogOfItsRunner)
{
    test::ModelInHome model;
    // Made after the first: a reporter installed for the whole process would now be this one's.
    test::ModelInHome other;
    const std::size_t linesBefore = model->activity().size();
    const std::size_t otherLinesBefore = other->activity().size();
    OperationRunner &runner = model->runner();
    QTimer gate;
    gate.setSingleShot(true);
    gate.start(std::chrono::hours(1)); // closed until it is started again below
    QObject owner;
    auto gone = std::make_unique<QObject>();
    bool cancelled = false;
    bool orphaned = false;
    bool failed = false;
    // Launched first, so both have ended once the reported failure shows.
    runner.launch(&owner, failWhenOpened(&gate, std::make_exception_ptr(CancellationError()), &cancelled));
    runner.launch(gone.get(),
                  failWhenOpened(&gate, std::make_exception_ptr(KIVError(u"Orphaned."_s)), &orphaned));
    runner.launch(&owner,
                  failWhenOpened(&gate, std::make_exception_ptr(KIVError(u"The disk is full."_s)), &failed));
    gone.reset();
    EXPECT_FALSE(model->error()) << "reported before the task failed";
    gate.start(0);

    ASSERT_TRUE(test::waitUntil([&] { return model->error().has_value(); }));
    EXPECT_TRUE(cancelled && orphaned && failed);
    EXPECT_EQ(model->error(), u"The disk is full."_s);
    ASSERT_EQ(model->activity().size(), linesBefore + 1) << "a cancellation or an orphan was reported";
    EXPECT_EQ(model->activity().front().text, u"The disk is full."_s);
    EXPECT_TRUE(model->activity().front().failed);
    EXPECT_FALSE(other->error()) << "reported to another model's runner";
    EXPECT_EQ(other->activity().size(), otherLinesBefore);
}

TEST(LayoutRows, ARowsOwnButtonMayRebuildTheRowsAroundTheIntroAndTheClosingStretch)
{
    QWidget list;
    auto *rows = new QVBoxLayout(&list);
    auto *intro = new QLabel(u"Other installations"_s, &list);
    rows->addWidget(intro);
    rows->addStretch(1);
    int builds = 0;
    std::function<void()> build = [&] {
        removeRows(rows, 1, 1);
        ++builds;
        for (int index = 0; index < 3; ++index) {
            auto *row = new QWidget(&list);
            row->setObjectName(u"row"_s);
            auto *line = new QHBoxLayout(row);
            auto *remove = new QPushButton(u"Remove"_s, row);
            line->addWidget(remove);
            QObject::connect(remove, &QPushButton::clicked, &list, [&] { build(); });
            rows->insertWidget(1 + index, row);
        }
    };
    build();
    list.show();
    QPointer<QWidget> clicked = list.findChildren<QWidget *>(u"row"_s).at(1);
    QTest::mouseClick(clicked->findChild<QPushButton *>(), Qt::LeftButton);
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(list.findChildren<QWidget *>(u"row"_s, Qt::FindDirectChildrenOnly).size(), 3)
        << "the old rows leave the list at once";
    EXPECT_FALSE(clicked.isNull()) << "the clicked row lives until its slot has returned";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(clicked.isNull());
    EXPECT_EQ(rows->itemAt(0)->widget(), intro);
    EXPECT_NE(rows->itemAt(rows->count() - 1)->spacerItem(), nullptr);
    EXPECT_EQ(rows->count(), 5);

    QHBoxLayout nested;
    auto *inner = new QHBoxLayout;
    QPointer<QLabel> part = new QLabel(u"part"_s, &list);
    inner->addWidget(part);
    nested.addLayout(inner);
    nested.addSpacing(4);
    removeRows(&nested);
    EXPECT_EQ(nested.count(), 0);
    EXPECT_EQ(part->parent(), nullptr) << "a nested row leaves too";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(part.isNull());
}

TEST(PhpTargetPicker, KeepsThePicksAndASiteChosenAnewBringsItsOwnRuntimeBack)
{
    QWidget page;
    PhpTargetPicker targets(&page);
    QComboBox *runtimes = targets.makeRuntimePicker(u"spxRuntime"_s, u"PHP runtime"_s, &page);
    QComboBox *debugSites = targets.makeSitePicker(u"debugSitePicker"_s, &page);
    QComboBox *profileSites = targets.makeSitePicker(u"profileSitePicker"_s, &page);
    QSignalSpy chosen(&targets, &PhpTargetPicker::chosen);
    const QUuid shop = QUuid::createUuid();
    const QUuid blog = QUuid::createUuid();
    targets.showRuntimes({{u"PHP 8.3"_s, u"php-8.3"_s}, {u"PHP 8.4"_s, u"php-8.4"_s}}, u"php-8.3"_s);
    targets.showSites({{u"shop"_s, shop.toString()}, {u"blog"_s, blog.toString()}}, shop.toString());
    EXPECT_EQ(runtimes->accessibleName(), u"PHP runtime"_s);
    EXPECT_EQ(debugSites->accessibleName(), u"Site"_s);
    EXPECT_EQ(profileSites->currentText(), u"shop"_s) << "every site picker shows the same site";
    EXPECT_FALSE(targets.chosenSite() || targets.chosenRuntime()) << "nothing picked: the page's defaults";
    targets.followShownSite(shop);

    runtimes->setCurrentIndex(1);
    Q_EMIT runtimes->activated(1);
    EXPECT_EQ(targets.chosenRuntime(), u"php-8.4"_s);
    profileSites->setCurrentIndex(0);
    Q_EMIT profileSites->activated(0);
    EXPECT_EQ(targets.chosenRuntime(), u"php-8.4"_s) << "the same site again keeps the runtime";
    debugSites->setCurrentIndex(1);
    Q_EMIT debugSites->activated(1);
    EXPECT_EQ(targets.chosenSite(), blog);
    EXPECT_FALSE(targets.chosenRuntime()) << "another site brings its own runtime";
    EXPECT_EQ(chosen.count(), 3);

    targets.followShownSite(blog);
    runtimes->setCurrentIndex(0);
    Q_EMIT runtimes->activated(0);
    targets.followShownSite(blog);
    EXPECT_EQ(targets.chosenRuntime(), u"php-8.3"_s);
    targets.followShownSite(shop);
    EXPECT_FALSE(targets.chosenRuntime()) << "a site shown by the window's selection does the same";
    targets.reset();
    EXPECT_FALSE(targets.chosenSite());
}

TEST(BusySheetLock, HoldsTheSheetOpenAgainstEscapeAndCloseAndDisablesItsControlsUntilReleased)
{
    QDialog sheet;
    auto *column = new QVBoxLayout(&sheet);
    auto *typed = new QLineEdit(&sheet);
    auto *notes = new QLineEdit(&sheet);
    auto *save = new QPushButton(u"Save"_s, &sheet);
    column->addWidget(typed);
    column->addWidget(notes);
    column->addWidget(save);
    auto *lock = new BusySheetLock(&sheet);
    lock->addControls({typed, nullptr});
    sheet.show();
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));

    lock->setHeld(true);
    lock->addControls({save});
    EXPECT_FALSE(typed->isEnabled());
    EXPECT_FALSE(save->isEnabled()) << "a control handed over while held is disabled at once";
    EXPECT_TRUE(notes->isEnabled()) << "what the lock was not given stays as it was";
    notes->setFocus();
    QTest::keyClick(notes, Qt::Key_Escape);
    EXPECT_TRUE(sheet.isVisible()) << "Escape from a control reaches the sheet and is refused";
    EXPECT_FALSE(sheet.close()) << "the window's close button is refused";
    EXPECT_TRUE(sheet.isVisible());

    lock->setHeld(false);
    EXPECT_TRUE(typed->isEnabled());
    EXPECT_TRUE(save->isEnabled());
    QTest::keyClick(notes, Qt::Key_Escape);
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), QDialog::Rejected);
}

TEST(SheetFrame, NamesTitlesAndHeadsTheSheetWithItsTitleOrAPageHeading)
{
    QDialog plain;
    const SheetFrame framed = frameSheet(
        &plain, {.objectName = u"plainSheet"_s, .title = u"Site Settings"_s, .width = 420, .inset = 20});
    EXPECT_EQ(plain.objectName(), u"plainSheet"_s);
    EXPECT_EQ(plain.windowTitle(), u"Site Settings"_s);
    EXPECT_EQ(plain.accessibleName(), u"Site Settings"_s);
    EXPECT_EQ(plain.windowModality(), Qt::WindowModal);
    EXPECT_EQ(plain.minimumWidth(), 420);
    EXPECT_EQ(plain.maximumWidth(), 420);
    EXPECT_EQ(framed.column->contentsMargins(), QMargins(20, 20, 20, 20));
    auto *title = qobject_cast<QLabel *>(framed.header);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), u"Site Settings"_s);
    EXPECT_EQ(framed.column->itemAt(0)->widget(), title) << "the header comes first";

    QDialog headed;
    const SheetFrame withHeading = frameSheet(&headed, {.objectName = u"trashSheet"_s,
                                                        .title = u"Move to Trash"_s,
                                                        .subtitle = u"Nothing is deleted."_s,
                                                        .symbol = u"trash"_s,
                                                        .heading = u"Move cache to Trash?"_s});
    auto *heading = qobject_cast<PageHeading *>(withHeading.header);
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->title(), u"Move cache to Trash?"_s);
    EXPECT_EQ(heading->subtitle(), u"Nothing is deleted."_s);
    EXPECT_EQ(headed.windowTitle(), u"Move to Trash"_s) << "the window keeps its short title";
}

TEST(SheetFrame, HoldsAnAccessoryBesideTheTitleAndCanGrowOrReachItsEdges)
{
    QDialog busy;
    auto *indicator = new QWidget(&busy);
    const SheetFrame withAccessory = frameSheet(
        &busy, {.objectName = u"busySheet"_s, .title = u"PHP 8.4"_s, .width = 400, .accessory = indicator});
    busy.show();
    QLayout *firstRow = withAccessory.column->itemAt(0)->layout();
    ASSERT_NE(firstRow, nullptr);
    EXPECT_EQ(firstRow->indexOf(withAccessory.header), 0) << "the title comes first";
    EXPECT_EQ(firstRow->indexOf(indicator), 1);
    EXPECT_LT(withAccessory.header->geometry().right(), indicator->geometry().left())
        << "the accessory sits at the title's trailing edge";

    QDialog wide;
    frameSheet(&wide, {.objectName = u"wideSheet"_s, .title = u"Connect"_s, .width = 420, .resizable = true});
    EXPECT_EQ(wide.minimumWidth(), 420);
    EXPECT_GT(wide.maximumWidth(), 420) << "a resizable sheet may be widened";

    QDialog edges;
    const SheetFrame bleeding = frameSheet(
        &edges, {.objectName = u"listSheet"_s, .title = u"Domains"_s, .inset = 16, .edgeToEdge = true});
    auto *list = new QWidget(&edges);
    bleeding.column->addWidget(list, 1);
    edges.resize(500, 300);
    edges.show();
    EXPECT_EQ(bleeding.header->geometry().topLeft(), QPoint(16, 16)) << "the header keeps the inset";
    EXPECT_EQ(list->geometry().left(), 0) << "the content reaches the edges";
    EXPECT_EQ(list->geometry().right(), edges.width() - 1);
    EXPECT_EQ(list->geometry().bottom(), edges.height() - 1);
}

TEST(SearchToolBar, EndsWithTheSearchFieldThatFindFocusesFromAnywhereOnThePage)
{
    QWidget page;
    auto *column = new QVBoxLayout(&page);
    auto *bar = new SearchToolBar(u"logsToolBar"_s, &page);
    QAction *refresh = bar->addAction(u"Refresh"_s);
    QLineEdit *field = bar->addSearchField(u"logSearch"_s, u"Search log entries"_s);
    column->addWidget(bar);
    auto *elsewhere = new QLineEdit(&page);
    column->addWidget(elsewhere);
    page.resize(640, 200);
    page.show();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));

    EXPECT_EQ(field->objectName(), u"logSearch"_s);
    EXPECT_EQ(field->accessibleName(), u"Search log entries"_s);
    EXPECT_TRUE(field->isClearButtonEnabled());
    EXPECT_EQ(bar->actions().front(), refresh);
    EXPECT_GT(field->geometry().left(), bar->widgetForAction(refresh)->geometry().right() + 100)
        << "the field sits at the trailing end, away from the actions";
    elsewhere->setFocus();
    QTest::keySequence(elsewhere, QKeySequence::Find);
    EXPECT_TRUE(test::waitUntil([&] { return field->hasFocus(); }));
}

TEST(SourcePickerRow, NamesEachPickerAndKeepsItWithinItsWidest)
{
    SourcePickerRow row(nullptr);
    QComboBox *source = row.addPicker(u"logSource"_s, u"Log"_s, 200);
    source->addItem(u"a very long log file name that would stretch the row.log"_s);
    row.show();
    EXPECT_EQ(source->objectName(), u"logSource"_s);
    EXPECT_EQ(source->accessibleName(), u"Log"_s);
    EXPECT_LE(source->width(), 200);
    EXPECT_EQ(row.row()->indexOf(source), 0);
}

// What a page's context holds is made from a reference only: a null, a pointer that may be one, or
// a member left out where the context is filled does not compile.
static_assert(!std::is_constructible_v<Ref<QWidget>, std::nullptr_t>);
static_assert(!std::is_constructible_v<Ref<QWidget>, QWidget *>);
static_assert(!std::is_default_constructible_v<Ref<QWidget>>);
static_assert(!std::is_default_constructible_v<SitesContext>);
static_assert(!std::is_default_constructible_v<DatabaseSheetContext>);
static_assert(!std::is_default_constructible_v<ServicesContext>);

} // namespace
} // namespace kiv
