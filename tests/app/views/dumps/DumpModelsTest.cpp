// The Dumps page's list and outline over captured events as the receiver records them: the
// filters and row texts, a newer capture arriving as row changes that keep the selection, and a
// captured value's tree by node.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/views/dumps/DumpEventFilter.h"
#include "app/views/dumps/DumpEventListModel.h"
#include "app/views/dumps/DumpTreeModel.h"
#include "core/foundation/CancellationError.h"
#include "core/inspector/InspectorDumpTree.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

InspectorEvent event(const QString &kind, InspectorValue value, std::optional<QString> project,
                     std::optional<QString> file = std::nullopt,
                     std::optional<std::int64_t> line = std::nullopt)
{
    InspectorEventPayload payload;
    payload.kind = kind;
    payload.project = std::move(project);
    payload.file = std::move(file);
    payload.line = line;
    payload.value = std::move(value);
    return {std::move(payload), QUuid::createUuid(), QDateTime::currentDateTimeUtc()};
}

InspectorEvent text(const QString &kind, const QString &value, std::optional<QString> project,
                    std::optional<QString> file = std::nullopt,
                    std::optional<std::int64_t> line = std::nullopt)
{
    return event(kind, InspectorValue{value}, std::move(project), std::move(file), line);
}

TEST(DumpEventFilter, FiltersByKindProjectAndSearchAndNamesTheRowsSource)
{
    const std::vector<InspectorEvent> events = {
        text(u"dump"_s, u"Order   42\n  paid"_s, u"shop"_s, u"/srv/shop/app/Order.php"_s, 12),
        text(u"query"_s, u"select * from orders"_s, u"shop"_s, u"/srv/shop/app/Repo.php"_s),
        text(u"http"_s, u"GET /api/orders"_s, u"blog"_s),
        text(u"log"_s, u"Payment declined"_s, std::nullopt),
    };
    const auto kept = [&](const DumpEventFilter::Query &query) {
        QStringList values;
        for (const InspectorEvent &passed : DumpEventFilter::filtered(events, query, {})) {
            values << DumpEventFilter::summary(passed);
        }
        return values;
    };
    struct Case
    {
        DumpEventFilter::Query query;
        QStringList shown;
    };
    const Case cases[] = {
        {{}, {u"Order 42 paid"_s, u"select * from orders"_s, u"GET /api/orders"_s, u"Payment declined"_s}},
        {{u"Query"_s, u"All Projects"_s, {}}, {u"select * from orders"_s}},
        {{u"Http"_s, u"All Projects"_s, {}}, {u"GET /api/orders"_s}},
        {{u"All Events"_s, u"shop"_s, {}}, {u"Order 42 paid"_s, u"select * from orders"_s}},
        {{u"All Events"_s, u"All Projects"_s, u"ORDERS"_s},
         {u"select * from orders"_s, u"GET /api/orders"_s}},
        // The file is searched too, and the kind and project still apply.
        {{u"All Events"_s, u"All Projects"_s, u"repo.php"_s}, {u"select * from orders"_s}},
        {{u"Dump"_s, u"blog"_s, u"order"_s}, {}},
    };
    for (const Case &test : cases) {
        EXPECT_EQ(kept(test.query), test.shown)
            << test.query.kind.toStdString() << " / " << test.query.project.toStdString() << " / "
            << test.query.search.toStdString();
    }
    EXPECT_TRUE((DumpEventFilter::Query{u"All Events"_s, u"All Projects"_s, u" "_s}.isFiltering()));

    const std::deque<InspectorEvent> captured(events.begin(), events.end());
    EXPECT_EQ(DumpEventFilter::projects(captured), (QStringList{u"All Projects"_s, u"blog"_s, u"shop"_s}));
    EXPECT_EQ(DumpEventFilter::shownKind(u"Http"_s), u"HTTP"_s);
    EXPECT_EQ(DumpEventFilter::locationText(events[0]), u"/srv/shop/app/Order.php:12"_s);
    EXPECT_EQ(DumpEventFilter::locationText(events[1]), u"/srv/shop/app/Repo.php"_s);
    EXPECT_EQ(DumpEventFilter::locationText(events[2]), u"No source location"_s);

    CancellationToken cancel;
    cancel.cancel();
    EXPECT_THROW(DumpEventFilter::filtered(events, {}, cancel), CancellationError);
}

QList<QUuid> ids(const DumpEventListModel &model)
{
    QList<QUuid> listed;
    for (int row = 0; row < model.rowCount(); ++row) {
        listed << model.index(row).data(DumpEventListModel::idRole).toUuid();
    }
    return listed;
}

TEST(DumpEventListModel, ANewerCaptureArrivesAsRowChangesAndAnyOtherAsAReset)
{
    const InspectorEvent older = text(u"dump"_s, u"first"_s, u"shop"_s);
    const InspectorEvent middle = text(u"http"_s, u"GET /"_s, std::nullopt);
    const InspectorEvent newer = text(u"query"_s, u"select 1"_s, u"shop"_s);
    DumpEventListModel model;
    model.setEvents({middle, older});
    ASSERT_EQ(model.rowCount(), 2);
    const QModelIndex top = model.index(0);
    EXPECT_EQ(top.data().toString(), u"GET /"_s);
    EXPECT_EQ(top.data(DumpEventListModel::kindRole), u"HTTP"_s);
    EXPECT_EQ(top.data(Qt::AccessibleTextRole), u"HTTP: GET /"_s);
    EXPECT_EQ(top.data(DumpEventListModel::projectRole), u"PHP"_s) << "an event without a project";
    EXPECT_EQ(model.index(1).data(DumpEventListModel::projectRole), u"shop"_s);
    EXPECT_EQ(top.data(DumpEventListModel::timeRole).toDateTime(), middle.receivedAt().time());

    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QPersistentModelIndex selected(model.index(1));

    // A new event at the top while the oldest falls out of the retention limit.
    model.setEvents({newer, middle});
    EXPECT_EQ(ids(model), (QList<QUuid>{newer.id(), middle.id()}));
    EXPECT_EQ(resets.size(), 0);
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 0);
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 1);
    EXPECT_FALSE(selected.isValid()) << "the dropped row's selection goes with it";

    selected = model.index(1);
    model.setEvents({older, newer, middle});
    EXPECT_EQ(resets.size(), 0);
    EXPECT_EQ(selected.row(), 2) << "the selected event keeps its place as rows arrive above it";
    EXPECT_EQ(model.row(middle.id()), 2);
    EXPECT_EQ(model.row(QUuid::createUuid()), std::nullopt);

    // A filter that hides the top event replaces the list.
    model.setEvents({newer, middle});
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(ids(model), (QList<QUuid>{newer.id(), middle.id()}));
    model.setEvents({});
    EXPECT_EQ(resets.size(), 2);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(DumpTreeModel, ShowsACapturedValueAsAnOutlineFoundByNode)
{
    InspectorValue::Object order{{u"id"_s, InspectorValue{std::int64_t{42}}},
                                 {u"items"_s, InspectorValue{InspectorValue::Array{
                                                  InspectorValue{u"book"_s}, InspectorValue{u"pen"_s}}}}};
    const InspectorEvent captured = event(u"dump"_s, InspectorValue{order}, u"shop"_s);
    DumpTreeModel model;
    EXPECT_EQ(model.rowCount(), 0);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    model.setPresentation(
        std::make_shared<const InspectorDumpPresentation>(InspectorDumpPresentation::build(captured)));
    EXPECT_EQ(resets.size(), 1);

    ASSERT_EQ(model.rowCount(), 1) << "the root is the only top-level row";
    ASSERT_EQ(model.columnCount(), DumpTreeModel::columns);
    const QModelIndex root = model.index(0, 0);
    EXPECT_EQ(root.data(DumpTreeModel::nodeIdRole), u"root"_s);
    ASSERT_EQ(model.rowCount(root), 2);
    const QModelIndex items = model.index(1, 0, root);
    EXPECT_EQ(items.data().toString(), u"items"_s);
    ASSERT_EQ(model.rowCount(items), 2);
    const QModelIndex pen = model.index(1, 0, items);
    EXPECT_EQ(pen.data(DumpTreeModel::nodeIdRole), u"root/1/1"_s);
    EXPECT_EQ(model.rowCount(pen), 0) << "a leaf";
    EXPECT_EQ(model.parent(pen), items);
    EXPECT_EQ(model.parent(items), root);
    EXPECT_FALSE(model.parent(root).isValid());
    EXPECT_EQ(model.indexOf(u"root/1/1"_s), pen);
    EXPECT_FALSE(model.indexOf(u"root/9"_s).isValid());

    const InspectorDumpNode *node = model.presentation()->node(u"root/1/1"_s);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(model.index(1, 1, items).data().toString(), node->summary);
    EXPECT_EQ(model.index(1, 2, items).data().toString(), node->type);
    EXPECT_EQ(model.rowCount(model.index(1, 1, root)), 0) << "only the first column has children";
    EXPECT_FALSE(model.index(2, 0, root).isValid());

    model.setPresentation(nullptr);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.indexOf(u"root"_s).isValid());
}

} // namespace
} // namespace kiv
