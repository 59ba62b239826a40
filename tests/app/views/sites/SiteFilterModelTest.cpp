// The Sites page's search: a site stays when its name, address, kind or group holds the text
// (letter case and surrounding spaces ignored), a group stays through its matching sites, and a
// search in place follows sites that come, change and go.
#include "app/views/sites/SiteFilterModel.h"

#include <functional>

#include <QAbstractItemModelTester>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/views/sites/SiteListModel.h"
#include "core/foundation/SyncWait.h"
#include "core/sites/SiteManager.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

QStringList rows(const QAbstractItemModel &model, const QModelIndex &parent = {})
{
    QStringList names;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        QString name = index.data().toString();
        if (model.rowCount(index) > 0) {
            name += u"["_s + rows(model, index).join(u',') + u"]"_s;
        }
        names << name;
    }
    return names;
}

TEST(SiteFilterModel, KeepsTheSitesWhoseNameAddressKindOrGroupHoldsTheSearch)
{
    test::ModelInHome home;
    SiteManager &sites = home->sites();
    SiteListModel list(sites);
    SiteFilterModel filter;
    filter.setSourceModel(&list);
    QAbstractItemModelTester tester(&filter, QAbstractItemModelTester::FailureReportingMode::Warning);

    const Site shop = home.addSite(u"shop"_s, {{u"index.html"_s, "shop"}});
    Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    docs.group = u"Client"_s;
    syncWait(sites.updateInBackground(docs));
    const Site api = home.addProxy(u"api"_s, docs.originURL());
    const QString docsAddress = home.stored(docs.id).localURL();
    // The port is the one part of a local address that names no other site here.
    const QString docsPort = u':' + docsAddress.section(u':', -1);
    ASSERT_FALSE(home.stored(api.id).localURL().contains(docsPort));
    ASSERT_FALSE(home.stored(shop.id).localURL().contains(docsPort));

    struct Case
    {
        QString search;
        QStringList shown;
    };
    const Case cases[] = {
        {QString(), {u"shop"_s, u"api"_s, u"Client[docs]"_s}},
        {u"  SHOP "_s, {u"shop"_s}},
        {docsPort, {u"Client[docs]"_s}},
        {u"proxy"_s, {u"api"_s}},
        {u"client"_s, {u"Client[docs]"_s}},
        {u"nothing like it"_s, {}},
    };
    for (const Case &search : cases) {
        filter.setSearchText(search.search);
        EXPECT_EQ(rows(filter), search.shown) << search.search.toStdString();
    }

    // The search stays while the sites change under it.
    filter.setSearchText(u"client"_s);
    Site blog = home.addSite(u"blog"_s, {{u"index.html"_s, "blog"}});
    EXPECT_EQ(rows(filter), QStringList{u"Client[docs]"_s});
    blog.group = u"Client"_s;
    syncWait(sites.updateInBackground(blog));
    EXPECT_EQ(rows(filter), QStringList{u"Client[docs,blog]"_s});
    sites.unlink(home.stored(docs.id));
    sites.unlink(home.stored(blog.id));
    EXPECT_EQ(rows(filter), QStringList{}) << "a group without matching sites goes";
}

TEST(SiteFilterModel, LongerAndShorterSearchesFollowSitesThatChangedBetweenKeys)
{
    test::ModelInHome home;
    SiteManager &sites = home->sites();
    SiteListModel list(sites);
    SiteFilterModel filter;
    filter.setSourceModel(&list);
    QAbstractItemModelTester tester(&filter, QAbstractItemModelTester::FailureReportingMode::Warning);
    home.addSite(u"shop"_s, {{u"index.html"_s, "shop"}});
    Site docs = home.addSite(u"docs"_s, {{u"index.html"_s, "docs"}});
    const auto rename = [&](const QString &name) {
        Site stored = home.stored(docs.id);
        stored.name = name;
        syncWait(sites.updateInBackground(stored));
    };

    struct Step
    {
        const char *label;
        std::function<void()> change;
        QString search;
        QStringList shown;
    };
    const Step steps[] = {
        {"first key", {}, u"s"_s, {u"shop"_s, u"docs"_s}},
        {"longer", {}, u"sh"_s, {u"shop"_s}},
        {"a site renamed under the search", [&] { rename(u"shelf"_s); }, u"sh"_s, {u"shop"_s, u"shelf"_s}},
        {"longer after the change", {}, u"she"_s, {u"shelf"_s}},
        {"renamed away", [&] { rename(u"docs"_s); }, u"she"_s, {}},
        {"shorter after the change", {}, u"sh"_s, {u"shop"_s}},
        {"renamed back while narrowed", [&] { rename(u"shelf"_s); }, u"sh"_s, {u"shop"_s, u"shelf"_s}},
        {"longer again", {}, u"sho"_s, {u"shop"_s}},
        {"shorter again", {}, u"s"_s, {u"shop"_s, u"shelf"_s}},
        {"unrelated", {}, u"elf"_s, {u"shelf"_s}},
        {"cleared", {}, QString(), {u"shop"_s, u"shelf"_s}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.label);
        if (step.change) {
            step.change();
        }
        filter.setSearchText(step.search);
        EXPECT_EQ(rows(filter), step.shown);
    }
}

} // namespace
} // namespace kiv
