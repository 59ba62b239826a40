// Names that come from outside (a cloned project's kiv.json, a service or a saved connection named
// by whoever made it) look like markup to a label left to guess: the window shows them as written
// on every page that shows them, in labels and in tooltips alike, once their row is clicked.
#include "app/shell/MainWindow.h"

#include <functional>

#include <QAbstractItemView>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "WidgetLookup.h"
#include "app/model/AppModel.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/SyncWait.h"
#include "core/services/registry/ServiceManager.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Markup that a rich label would draw bold and as an image loaded from the file system; a file
// that does not exist keeps a failing run harmless.
const QString markup = u"<b>shop</b><img src=\"/nonexistent/kiv-name.png\">"_s;

void settle()
{
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

/// The index of `view`'s model, at any depth, whose text is `text`.
QModelIndex rowNamed(const QAbstractItemModel &model, const QString &text, const QModelIndex &parent = {})
{
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        if (index.data().toString() == text) {
            return index;
        }
        if (const QModelIndex below = rowNamed(model, text, index); below.isValid()) {
            return below;
        }
    }
    return {};
}

/// Each shown label or tooltip of the app's windows that holds `text` and would draw it as markup.
QStringList drawnAsMarkup(const QString &text)
{
    QStringList found;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        QList<QWidget *> widgets = window->findChildren<QWidget *>();
        widgets << window;
        for (const QWidget *widget : widgets) {
            if (!widget->isVisible()) {
                continue;
            }
            const QString name = widget->objectName() + u" ("_s + widget->metaObject()->className() + u')';
            if (const auto *label = qobject_cast<const QLabel *>(widget);
                label && label->text().contains(text) &&
                (label->textFormat() == Qt::RichText ||
                 (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())))) {
                found << u"label "_s + name;
            }
            if (widget->toolTip().contains(text) && Qt::mightBeRichText(widget->toolTip())) {
                found << u"tooltip "_s + name;
            }
        }
    }
    return found;
}

/// The texts of the shown labels that hold `text` exactly as written.
QStringList labelsShowing(const QString &text)
{
    QStringList found;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        for (const QLabel *label : window->findChildren<QLabel *>()) {
            if (label->isVisible() && label->text().contains(text)) {
                found << label->objectName();
            }
        }
    }
    return found;
}

TEST(OutsideNames, ASiteServiceOrConnectionNamedWithMarkupIsShownAsWrittenWhenItsRowIsClicked)
{
    test::ModelInHome home;
    home.load();
    // The name a cloned project gives itself.
    const QByteArray manifest =
        R"({"schemaVersion": 1, "name": ")" + markup.toUtf8().replace('"', "\\\"") + R"("})";
    const Site site = home.addSite(u"shop"_s, {{u"index.html"_s, "shop"}, {u"kiv.json"_s, manifest}});
    ASSERT_EQ(site.name, markup);
    home->services().create(ServiceKind::redis, markup + u" cache"_s, 16393, u"Default"_s, false, u"kiv"_s);
    syncWait(home->externalDatabases().save(
        ExternalDatabaseConnection::make(QUuid::createUuid(), markup + u" MySQL"_s, ServiceKind::mysql,
                                         u"127.0.0.1"_s, 3306, std::nullopt, u"shop"_s, std::nullopt,
                                         u"Other"_s),
        std::nullopt, false));
    MainWindow window(&home.model());
    window.resize(MainWindow::firstRunSize);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    struct Case
    {
        const char *label;
        Destination page;
        QString list;
        QString name;
    };
    const Case cases[] = {
        {"site", Destination::sites, u"siteList"_s, markup},
        {"service", Destination::services, u"serviceList"_s, markup + u" cache"_s},
        {"connection", Destination::services, u"serviceList"_s, markup + u" MySQL"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        home->viewState().setSelection(c.page);
        settle();
        auto *list = test::find<QAbstractItemView>(window.currentPage(), c.list);
        ASSERT_NE(list, nullptr);
        QModelIndex row;
        ASSERT_TRUE(test::waitUntil([&] { return (row = rowNamed(*list->model(), c.name)).isValid(); }));
        list->scrollTo(row);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row).center());
        ASSERT_TRUE(test::waitUntil([&] { return !labelsShowing(c.name).isEmpty(); }))
            << "the clicked row's name is shown in its pane";
        settle();
        EXPECT_EQ(drawnAsMarkup(markup), QStringList());
        const QVariant tip = row.data(Qt::ToolTipRole);
        EXPECT_FALSE(tip.toString().contains(markup) && Qt::mightBeRichText(tip.toString()))
            << "the row's tooltip";
    }
    test::saveScreenshot(window, u"shell"_s, u"outside-names"_s);
}

} // namespace
} // namespace kiv
