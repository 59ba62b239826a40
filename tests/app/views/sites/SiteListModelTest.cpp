// The site list the Sites page shows: the ungrouped sites, then the groups by name, each in
// registry order; sites coming and going arrive as row insertions and removals (checked for
// consistency by Qt's model tester), groups coming or going as a reset, and the search keeps a
// group through its matching sites.
#include "app/views/sites/SiteListModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/views/sites/SiteFilterModel.h"
#include "core/foundation/SyncWait.h"
#include "core/sites/SiteManager.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QStringList listRows(const QAbstractItemModel &model, const QModelIndex &parent = {})
{
    QStringList names;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        QString name = index.data().toString();
        if (model.rowCount(index) > 0) {
            name += u"["_s + listRows(model, index).join(u',') + u"]"_s;
        }
        names << name;
    }
    return names;
}

TEST(SiteListModel, FollowsTheRegistryWithRowChangesAndResetsOnlyForGroups)
{
    test::ModelInHome home;
    SiteManager &sites = home->sites();
    SiteListModel model(sites);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

    const Site shop = home.addSite(u"shop"_s, {{u"index.html"_s, "shop"}});
    Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    EXPECT_EQ(listRows(model), (QStringList{u"shop"_s, u"docs"_s}));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(inserted.count(), 2);

    docs.group = u"Client"_s;
    syncWait(sites.updateInBackground(docs));
    EXPECT_EQ(listRows(model), (QStringList{u"shop"_s, u"Client[docs]"_s}));
    EXPECT_EQ(resets.count(), 1) << "a new group changes the tree's shape";

    Site api = home.addProxy(u"api"_s, docs.originURL());
    api.group = u"Client"_s;
    syncWait(sites.updateInBackground(api));
    Site blog = home.addSite(u"blog"_s, {{u"index.html"_s, "blog"}});
    blog.group = u"Agency"_s;
    syncWait(sites.updateInBackground(blog));
    EXPECT_EQ(listRows(model), (QStringList{u"shop"_s, u"Agency[blog]"_s, u"Client[docs,api]"_s}));
    EXPECT_EQ(model.site(model.indexOf(api.id))->name, u"api"_s);
    EXPECT_FALSE(model.site(model.index(1, 0)).has_value()) << "a group row is no site";

    const int resetsBefore = resets.count();
    sites.unlink(home.stored(docs.id));
    sites.unlink(shop);
    EXPECT_EQ(listRows(model), (QStringList{u"Agency[blog]"_s, u"Client[api]"_s}));
    EXPECT_EQ(resets.count(), resetsBefore) << "sites leaving a group that stays are row removals";

    SiteFilterModel filter;
    filter.setSourceModel(&model);
    filter.setSearchText(u"  PROXY "_s);
    EXPECT_EQ(listRows(filter), QStringList{u"Client[api]"_s});
    filter.setSearchText(u"agency"_s);
    EXPECT_EQ(listRows(filter), QStringList{u"Agency[blog]"_s});
    filter.setSearchText({});
    EXPECT_EQ(listRows(filter).size(), 2);
}

TEST(SiteListModel, AnnouncesOnlyTheRowsWhoseShownDataChanged)
{
    test::ModelInHome home;
    SiteManager &sites = home->sites();
    SiteListModel model(sites);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    home.addSite(u"shop"_s, {{u"index.html"_s, "shop"}});
    Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    home.addSite(u"blog"_s, {{u"index.html"_s, "blog"}});
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    docs.isFavorite = true;
    syncWait(sites.updateInBackground(docs));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>(), model.indexOf(docs.id));
    EXPECT_EQ(changed[0][1].value<QModelIndex>(), model.indexOf(docs.id));
    EXPECT_TRUE(model.indexOf(docs.id).data(SiteListModel::isFavoriteRole).toBool());

    changed.clear();
    Site stored = home.stored(docs.id);
    stored.phpWorkers += 2;
    syncWait(sites.updateInBackground(stored));
    EXPECT_EQ(changed.count(), 0) << "nothing the row shows changed";

    changed.clear();
    stored = home.stored(docs.id);
    stored.name = u"handbook"_s;
    syncWait(sites.updateInBackground(stored));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(model.indexOf(docs.id).data().toString(), u"handbook"_s);

    changed.clear();
    stored = home.stored(docs.id);
    stored.localHost = u"handbook.localhost"_s;
    syncWait(sites.updateInBackground(stored));
    ASSERT_EQ(changed.count(), 1) << "the address the row shows changed";
    EXPECT_TRUE(
        model.indexOf(docs.id).data(SiteListModel::addressRole).toString().contains(u"handbook.localhost"_s));
}

} // namespace
} // namespace kiv
