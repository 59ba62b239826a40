// The Updates page and its review sheet over the real update coordinator of an app model in a
// temporary home, with a newer Redis and PHP published on a loopback signed package host.
#include "app/views/updates/UpdatesPage.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/shell/AreaContexts.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "FakePHPRuntime.h"
#include "ModelInHome.h"
#include "app/model/AppSiteStart.h"
#include "app/shell/DestinationListModel.h"
#include "app/shell/MainWindow.h"
#include "app/support/ErrorLine.h"
#include "app/support/TextStyles.h"
#include "app/views/updates/UpdateItemListModel.h"
#include "app/views/updates/UpdateRestarts.h"
#include "app/views/updates/UpdateRowDelegate.h"
#include "app/views/updates/UpdateTimes.h"
#include "app/views/updates/UpdatesAutomaticPreference.h"
#include "app/views/updates/UpdatesReviewSheet.h"
#include "core/control/ManagedUpdateBatch.h"
#include "core/control/ManagedUpdatePreferences.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/SyncWait.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"
#include "fixtures/PHPPackageTrees.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/ServicePackageFixture.h"
#include "package-kit/TestSigningKey.h"
#include "platform/defaults/UserDefaults.h"
#include "support/EventWait.h"
#include "support/LoopbackHttp.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Item = UpdateCoordinator::Item;
namespace Services = test::ServicePackageFixture;
namespace PHP = test::PHPPackageFixture;

Item item(const QString &id, const QString &title, const QString &installed, std::optional<QString> available,
          bool isService = false, bool isExcluded = false)
{
    return Item{.id = id,
                .title = title,
                .subtitle = u"KIV-managed runtime"_s,
                .installedVersion = installed,
                .availableVersion = std::move(available),
                .source = u"KIV"_s,
                .canUpdate = true,
                .isExcluded = isExcluded,
                .status = u"Update available"_s,
                .isService = isService};
}

/// The Updates page's component rows as the test clicks and reads them.
struct Rows
{
    explicit Rows(const QWidget &page)
        : list(page.findChild<QListView *>(u"updatesList"_s))
        , model(qobject_cast<UpdateItemListModel *>(list->model()))
        , delegate(qobject_cast<UpdateRowDelegate *>(list->itemDelegate()))
    {}

    QModelIndex row(const QString &id) const
    {
        const int row = model->rowOf(id);
        return row < 0 ? QModelIndex() : model->index(row);
    }
    QString data(const QString &id, int role) const { return row(id).data(role).toString(); }
    /// The row's "Update…" or "Retry…"; empty when it has no update button or is not shown.
    QString updateLabel(const QString &id) const { return data(id, UpdateItemListModel::updateLabelRole); }
    bool isIncluded(const QString &id) const
    {
        return row(id).data(Qt::CheckStateRole).toInt() == Qt::Checked;
    }
    QStringList statuses() const
    {
        QStringList shown;
        for (int index = 0; index < model->rowCount(); ++index) {
            shown << model->index(index).data(UpdateItemListModel::statusRole).toString();
        }
        return shown;
    }

    UpdateRowDelegate::Geometry geometry(const QString &id) const
    {
        QStyleOptionViewItem option;
        option.initFrom(list);
        option.widget = list;
        option.font = list->font();
        option.rect = list->visualRect(row(id));
        return delegate->geometry(option, row(id));
    }
    /// The row's status detail labels that are shown, over every row.
    QList<QLabel *> detailLabels() const
    {
        QList<QLabel *> shown;
        for (QLabel *label : list->viewport()->findChildren<QLabel *>(u"updatesStatusDetail"_s)) {
            if (label->isVisible()) {
                shown << label;
            }
        }
        return shown;
    }
    /// Whether the delegate paints nothing but the row's background over `area` of the row.
    bool paintsNothingOver(const QString &id, const QRect &area) const
    {
        QStyleOptionViewItem option;
        option.initFrom(list);
        option.widget = list;
        option.font = list->font();
        option.rect = list->visualRect(row(id));
        const QRect painted = option.rect.united(area);
        QImage image(painted.right() + 1, painted.bottom() + 1, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            delegate->paint(&painter, option, row(id));
        }
        const QRgb background = image.pixel(area.topLeft());
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (image.pixel(x, y) != background) {
                    return false;
                }
            }
        }
        return true;
    }
    void click(QPoint at) const { QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at); }
    void clickUpdate(const QString &id) const { click(geometry(id).button.center()); }
    void clickInclude(const QString &id) const { click(geometry(id).include.center()); }

    QListView *list;
    UpdateItemListModel *model;
    UpdateRowDelegate *delegate;
};

const QString projectsNote =
    u"Projects keep their version pins. Active sites may reload when their selected runtime "
    u"is updated."_s;
const QString servicesNote = u"Running services briefly stop for their update. KIV keeps a recovery copy and "
                             u"leaves stopped services stopped."_s;
const QString recheckNote = u"KIV checks the latest compatible release again when applying. Updates stay on "
                            u"installed version lines; the KIV app is handled separately."_s;
const QString exclusionNote = u"This one-time update keeps your exclusion preferences unchanged."_s;

TEST(UpdatesReviewSheet, TitlesTargetsAndNotesFollowTheReviewedItems)
{
    const Item php = item(u"runtime:php:8.4"_s, u"PHP 8.4"_s, u"8.4.1"_s, u"8.4.2"_s);
    const Item build = item(u"runtime:php:8.3"_s, u"PHP 8.3"_s, u"8.3.9"_s, u"8.3.9"_s);
    const Item compatible = item(u"runtime:node:22"_s, u"Node.js 22"_s, u"22.1.0"_s, std::nullopt);
    const Item redis = item(u"service:A"_s, u"Cache"_s, u"7.0.15"_s, u"7.0.99"_s, true);
    const Item excluded = item(u"runtime:bun:1"_s, u"Bun 1"_s, u"1.1.0"_s, u"1.2.0"_s, false, true);
    struct Case
    {
        const char *label;
        std::vector<Item> items;
        QString title;
        QStringList notes;
    };
    const Case cases[] = {
        {"one runtime from Update All", {php}, u"Update PHP 8.4?"_s, {projectsNote, recheckNote}},
        {"one service", {redis}, u"Update Cache?"_s, {servicesNote, recheckNote}},
        {"mixed", {php, redis}, u"Update 2 components?"_s, {servicesNote, recheckNote}},
        {"one excluded", {excluded}, u"Update Bun 1?"_s, {projectsNote, recheckNote, exclusionNote}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const UpdatesReview review{.items = c.items};
        EXPECT_EQ(UpdatesReviewSheet::title(review), c.title);
        EXPECT_EQ(UpdatesReviewSheet::notes(review), c.notes);
    }
    EXPECT_EQ(UpdatesReviewSheet::target(php), u"8.4.2"_s);
    EXPECT_EQ(UpdatesReviewSheet::target(build), u"New build"_s);
    EXPECT_EQ(UpdatesReviewSheet::target(compatible), u"Compatible update"_s);

    // Dividers only between rows; the confirm button's words follow the count.
    int applied = 0;
    UpdatesReviewSheet one(UpdatesReview{.items = {php}}, true, [&] { ++applied; });
    EXPECT_TRUE(one.findChildren<QWidget *>(u"updatesReviewDivider"_s).isEmpty());
    EXPECT_EQ(one.findChild<QPushButton *>(u"updatesConfirmApply"_s)->text(), u"Update"_s);
    UpdatesReviewSheet three(UpdatesReview{.items = {php, build, redis}, .restarts = {{u"blog"_s}, {}, {}}},
                             false, [&] { ++applied; });
    EXPECT_EQ(three.findChildren<QWidget *>(u"updatesReviewDivider"_s).size(), 2);
    EXPECT_EQ(three.findChild<QLabel *>(u"updatesReviewRestarts"_s)->text(), u"Restarts blog"_s);
    auto *confirm = three.findChild<QPushButton *>(u"updatesConfirmApply"_s);
    EXPECT_EQ(confirm->text(), u"Update All"_s);
    EXPECT_FALSE(confirm->isEnabled());
    three.open();
    QTest::keyClick(&three, Qt::Key_Return);
    EXPECT_EQ(applied, 0) << "Return does nothing while applying is not allowed";
    EXPECT_TRUE(three.isVisible());
    QTest::keyClick(&three, Qt::Key_Escape);
    EXPECT_FALSE(three.isVisible()) << "Escape still closes the sheet";
    one.open();
    QTest::keyClick(&one, Qt::Key_Return);
    EXPECT_EQ(applied, 1);
}

TEST(UpdatesPage, FiltersAndDescribesComponentsAndSummarisesTheCheck)
{
    Item php = item(u"runtime:php:8.4"_s, u"PHP 8.4"_s, u"8.4.1"_s, u"8.4.2"_s);
    Item external = item(u"external:/usr/bin/php8.2"_s, u"PHP"_s, u"8.2.29"_s, std::nullopt);
    external.subtitle = u"/usr/bin/php8.2"_s;
    external.source = u"System"_s;
    Item service = item(u"service:A"_s, u"Cache"_s, u"7.0.15"_s, std::nullopt, true);
    service.subtitle = u"Redis"_s;
    const std::vector<Item> items{php, external, service};
    const auto titles = [](const std::vector<Item> &shown) {
        QStringList names;
        for (const Item &row : shown) {
            names << row.title;
        }
        return names;
    };
    EXPECT_EQ(titles(UpdateItemListModel::filtered(items, u""_s)),
              (QStringList{u"PHP 8.4"_s, u"PHP"_s, u"Cache"_s}));
    EXPECT_EQ(titles(UpdateItemListModel::filtered(items, u"kiv"_s)),
              (QStringList{u"PHP 8.4"_s, u"Cache"_s}));
    EXPECT_EQ(titles(UpdateItemListModel::filtered(items, u"8.4.2"_s)), QStringList{u"PHP 8.4"_s});
    EXPECT_EQ(titles(UpdateItemListModel::filtered(items, u"redis"_s)), QStringList{u"Cache"_s});
    EXPECT_TRUE(UpdateItemListModel::filtered(items, u"nothing"_s).empty());

    EXPECT_EQ(UpdateItemListModel::detailLine(php), u"KIV-managed runtime · KIV"_s);
    EXPECT_EQ(UpdateItemListModel::detailLine(external), u"Manage in PHP · System"_s);
    external.source.reset();
    EXPECT_EQ(UpdateItemListModel::detailLine(external), u"Manage in PHP"_s);

    EXPECT_EQ(UpdatesPage::summary(1, true, true), u"1 included update available"_s);
    EXPECT_EQ(UpdatesPage::summary(2, false, false), u"2 included updates available"_s);
    EXPECT_EQ(UpdatesPage::summary(0, true, true), u"Some updates could not be checked."_s);
    EXPECT_EQ(UpdatesPage::summary(0, false, false),
              u"Check for compatible updates to installed components."_s);
    EXPECT_EQ(UpdatesPage::summary(0, false, true), u"No included updates available."_s);
}

TEST(UpdateItemListModel, ANewListArrivesAsRowChangesInPlaceOfAReset)
{
    UpdateItemListModel rows;
    QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&rows, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&rows, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&rows, &QAbstractItemModel::modelReset);
    const Item a = item(u"runtime:php:8.4"_s, u"PHP 8.4"_s, u"8.4.1"_s, u"8.4.2"_s);
    const Item b = item(u"runtime:node:22"_s, u"Node.js 22"_s, u"22.1.0"_s, std::nullopt);
    const Item c = item(u"service:A"_s, u"Cache"_s, u"7.0.15"_s, u"7.0.99"_s, true);
    Item queued = c;
    queued.status = u"Queued"_s;
    const auto ids = [&] {
        QStringList shown;
        for (int row = 0; row < rows.rowCount(); ++row) {
            shown << rows.index(row).data(UpdateItemListModel::idRole).toString();
        }
        return shown;
    };
    struct Step
    {
        const char *label;
        std::vector<Item> items;
        bool actionsEnabled;
        /// (first, last) of each signal, in order.
        std::vector<std::pair<int, int>> inserted, removed, changed;
    };
    const Step steps[] = {
        {"first list", {a, b, c}, true, {{0, 2}}, {}, {}},
        {"the same again", {a, b, c}, true, {}, {}, {}},
        {"one left out", {a, c}, true, {}, {{1, 1}}, {}},
        {"back, and another changed", {a, b, queued}, true, {{1, 1}}, {}, {{2, 2}}},
        {"actions disabled", {a, b, queued}, false, {}, {}, {{0, 2}}},
        {"only the last", {queued}, false, {}, {{0, 1}}, {}},
        {"replaced", {a}, false, {{0, 0}}, {{1, 1}}, {}},
    };
    const auto ranges = [](const QSignalSpy &spy, int lastArgument) {
        std::vector<std::pair<int, int>> seen;
        for (const QList<QVariant> &signal : spy) {
            if (lastArgument == 2) {
                seen.emplace_back(signal.at(1).toInt(), signal.at(2).toInt());
            } else {
                seen.emplace_back(signal.at(0).toModelIndex().row(), signal.at(1).toModelIndex().row());
            }
        }
        return seen;
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.label);
        inserted.clear();
        removed.clear();
        changed.clear();
        rows.show(step.items, step.actionsEnabled);
        QStringList expected;
        for (const Item &shown : step.items) {
            expected << shown.id;
        }
        EXPECT_EQ(ids(), expected);
        EXPECT_EQ(ranges(inserted, 2), step.inserted);
        EXPECT_EQ(ranges(removed, 2), step.removed);
        EXPECT_EQ(ranges(changed, 1), step.changed);
        EXPECT_EQ(rows.index(0).data(UpdateItemListModel::actionsEnabledRole).toBool(), step.actionsEnabled);
    }
    EXPECT_EQ(reset.count(), 0);
}

TEST(UpdateItemListModel, RowsCarryTheTextsAndControlsOfTheirState)
{
    Item build = item(u"runtime:php:8.3"_s, u"PHP 8.3"_s, u"8.3.9"_s, u"8.3.9"_s);
    build.pendingReason = u"Update available"_s;
    Item failed = item(u"runtime:bun:1"_s, u"Bun 1"_s, u"1.1.0"_s, u"1.2.0"_s);
    failed.status = u"Failed"_s;
    failed.failure = u"The download stopped."_s;
    Item updating = item(u"service:A"_s, u"Cache"_s, u"7.0.15"_s, u"7.0.99"_s, true);
    updating.status = u"Updating…"_s;
    updating.canUpdate = false;
    updating.progress = u"Downloading"_s;
    Item sourceless = item(u"runtime:node:22"_s, u"Node.js 22"_s, u"22.1.0"_s, std::nullopt);
    sourceless.source.reset();
    UpdateItemListModel rows;
    rows.show({build, failed, updating, sourceless}, true);
    using Model = UpdateItemListModel;
    struct Case
    {
        int row;
        int role;
        QVariant expected;
    };
    const Case cases[] = {
        {0, Model::availableRole, u"New build"_s},
        {0, Model::availableAccessibleRole, u"New package build available"_s},
        {0, Model::statusDetailRole, u""_s}, // the pending reason repeats the status
        {0, Model::updateLabelRole, u"Update…"_s},
        {0, Model::updateAccessibleRole, u"Update PHP 8.3"_s},
        {1, Model::availableAccessibleRole, u"Version 1.2.0 available"_s},
        {1, Model::updateLabelRole, u"Retry…"_s},
        {1, Model::updateAccessibleRole, u"Retry update for Bun 1"_s},
        {1, Model::statusDetailRole, u"The download stopped."_s},
        {1, Model::indicatorRole, static_cast<int>(Model::Indicator::failure)},
        {2, Model::indicatorRole, static_cast<int>(Model::Indicator::progress)},
        {2, Model::statusDetailRole, u"Downloading"_s},
        {2, Model::updateLabelRole, u""_s},
        {2, Qt::AccessibleTextRole,
         u"Cache, KIV-managed runtime · KIV, 7.0.15, Version 7.0.99 available, Updating Cache, Downloading"_s},
        {3, Model::managedOutsideRole, true},
        {3, Model::includeToolTipRole, u"Managed outside KIV"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " role " << c.role);
        EXPECT_EQ(rows.index(c.row).data(c.role), c.expected);
    }
    EXPECT_FALSE(rows.index(3).data(Qt::CheckStateRole).isValid());
    EXPECT_FALSE(rows.flags(rows.index(3)).testFlag(Qt::ItemIsUserCheckable));
    EXPECT_EQ(rows.index(0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
}

/// A loopback package host with Redis and a complete PHP build, and an app model that reaches it.
class UpdatesPageWindow : public testing::Test
{
protected:
    UpdatesPageWindow()
    {
        Services::publish(m_origin, Services::redis());
        publishServices({Services::redis().package});
    }

    void publishServices(const std::vector<PrebuiltServiceDownload::Package> &packages)
    {
        Services::publishCatalogue(m_origin, m_key, packages);
    }

    std::unique_ptr<test::ModelInHome> makeHome()
    {
        auto home = std::make_unique<test::ModelInHome>(
            PackageSource{.origin = m_origin.origin(), .publicKey = m_key.publicKey()},
            m_origin.sessionConfiguration());
        home->load();
        return home;
    }

    static ServiceInstance addRedis(test::ModelInHome &home)
    {
        return test::awaitWithin(home->services().add(ServiceKind::redis, u"Cache"_s,
                                                      test::freeLoopbackPort(), u"Default"_s, false),
                                 240s);
    }

    static QString serviceID(const ServiceInstance &instance)
    {
        return u"service:"_s + StoredJson::uuid(instance.id);
    }

    static void openUpdates(MainWindow &window)
    {
        auto *sidebar = window.findChild<QListView *>(u"sidebar"_s);
        sidebar->setCurrentIndex(sidebar->model()->index(DestinationListModel::row(Destination::updates), 0));
    }

    QTemporaryDir m_served;
    test::LoopbackPackageOrigin m_origin{m_served.path()};
    test::TestSigningKey m_key;
};

TEST_F(UpdatesPageWindow, ANewerRedisAndPHPAreReviewedThenUpdatedAndTheirSiteAndServiceComeBack)
{
    if (!QFileInfo::exists(PHP::debianFPMProgram)) {
        GTEST_SKIP() << "Debian's PHP-FPM is not installed";
    }
    const QString version = PHP::debianPHPVersion();
    const PHP::Tree tree = PHP::completeTree(version);
    PHP::publish(m_origin, m_key, {PHP::build(version, tree, u"php-"_s + version + u"-first"_s)});
    // The build's "php" is the stand-in; it reports the version of Debian's PHP-FPM.
    const test::ScopedEnvironmentVariable reported("KIV_STANDIN_PHP_VERSION", version);
    std::unique_ptr<test::ModelInHome> home = makeHome();
    AppModel &model = home->model();

    // PHP installed from the host, a site running on it, and a running Redis.
    test::awaitWithin(model.runtimes().refreshCatalog(), 120s);
    const std::vector<RuntimeRelease> &releases = model.runtimes().releases(RuntimeFamily::php);
    const auto release = std::find_if(releases.begin(), releases.end(),
                                      [&](const RuntimeRelease &r) { return r.version == version; });
    ASSERT_NE(release, releases.end());
    test::awaitWithin(model.runtimeChanges().installAndWait(*release), 300s);
    Site blog = home->addSite(u"blog"_s, {{u"index.php"_s, "<?php echo 'worker ', getmypid();"}});
    // Pinned to the managed PHP, which Debian's own PHP on PATH would otherwise outrank.
    blog.phpVersion = version;
    syncWait(model.sites().updateInBackground(blog));
    test::awaitWithin(model.siteStart().startSite(blog), 120s);
    ASSERT_TRUE(home->isRunning(blog)) << model.error().value_or(u""_s).toStdString();
    const QByteArray before = test::httpRequest(static_cast<quint16>(blog.port), "/").body;
    ASSERT_TRUE(before.startsWith("worker ")) << before.toStdString();
    const ServiceInstance cache = addRedis(*home);
    test::awaitWithin(model.services().start(cache), 120s);
    ASSERT_TRUE(model.services().status(cache.id).isRunning());

    // The host now offers a newer build of that PHP and a newer Redis release.
    PHP::publish(m_origin, m_key, {PHP::build(version, tree, u"php-"_s + version + u"-second"_s)});
    const Services::EnginePackage newer = Services::renamed(
        Services::redis(), u"redis-newer"_s, Services::redis().package.compatibilityLine + u".99"_s);
    Services::publish(m_origin, newer);
    publishServices({Services::redis().package, newer.package});

    MainWindow window(&model);
    window.resize(MainWindow::firstRunSize);
    window.show();
    openUpdates(window);
    auto *page = window.findChild<UpdatesPage *>();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->isVisible());
    auto *check = page->findChild<QPushButton *>(u"updatesCheck"_s);
    ASSERT_TRUE(test::waitUntil([&] { return check->isEnabled(); }, 120s)) << "the opening check ends";
    QTest::mouseClick(check, Qt::LeftButton);
    const QString phpID = ManagedUpdatePreferences::runtimeID(RuntimeFamily::php, version);
    const Rows rows(*page);
    const auto button = [&](const QString &id) { return !rows.updateLabel(id).isEmpty(); };
    ASSERT_TRUE(test::waitUntil([&] { return button(phpID) && button(serviceID(cache)); }, 120s))
        << page->findChild<ErrorLine *>(u"updatesError"_s)->message().toStdString();
    EXPECT_EQ(page->findChild<QLabel *>(u"updatesSummary"_s)->text(), u"2 included updates available"_s);
    test::saveScreenshot(window, u"updates"_s, u"updates-pending"_s);

    QTest::mouseClick(page->findChild<QPushButton *>(u"updatesApplyAll"_s), Qt::LeftButton);
    UpdatesReviewSheet *sheet = page->reviewSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->findChild<QLabel *>(u"updatesReviewTitle"_s)->text(), u"Update 2 components?"_s);
    QStringList restarts;
    for (const QLabel *label : sheet->findChildren<QLabel *>(u"updatesReviewRestarts"_s)) {
        restarts << label->text();
    }
    EXPECT_EQ(restarts, (QStringList{u"Restarts blog"_s, u"Restarts Cache"_s}));
    test::saveScreenshot(*sheet, u"updates"_s, u"updates-review"_s);
    QTest::mouseClick(sheet->findChild<QPushButton *>(u"updatesConfirmApply"_s), Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return !page->reviewSheet(); })) << "confirming closes the sheet";

    // Both run through the batch with their state shown, then the site and the service come back.
    bool sawProgress = false;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (const QString &status : rows.statuses()) {
                if (!sawProgress && (status == u"Queued"_s || status == u"Updating…"_s)) {
                    sawProgress = true;
                    test::saveScreenshot(window, u"updates"_s, u"updates-running"_s);
                }
            }
            return !model.updates().batch().isBusy() && !button(phpID) && !button(serviceID(cache));
        },
        600s))
        << model.updates().error().value_or(u""_s).toStdString();
    EXPECT_TRUE(sawProgress);
    for (const Item &row : model.updates().items()) {
        if (row.id == phpID || row.id == serviceID(cache)) {
            EXPECT_EQ(row.status, u"Updated"_s)
                << row.id.toStdString() << ": " << row.failure.value_or(u""_s).toStdString();
        }
    }
    ASSERT_TRUE(test::waitUntil([&] { return home->isRunning(blog); }, 60s));
    const QByteArray after = test::httpRequest(static_cast<quint16>(blog.port), "/").body;
    EXPECT_TRUE(after.startsWith("worker ")) << after.toStdString();
    EXPECT_NE(after, before) << "the site's PHP was restarted";
    const auto updatedPHP = std::find_if(
        model.runtimes().installations().begin(), model.runtimes().installations().end(),
        [&](const RuntimeInstallation &i) { return i.isManaged() && i.family == RuntimeFamily::php; });
    ASSERT_NE(updatedPHP, model.runtimes().installations().end());
    EXPECT_FALSE(model.runtimes().update(*updatedPHP)) << "the newer build is installed";
    ASSERT_TRUE(test::waitUntil([&] { return model.services().status(cache.id).isRunning(); }, 60s));
    const ServiceInstance updated = model.services().instances().front();
    ASSERT_TRUE(model.services().signedRuntime(updated));
    EXPECT_EQ(model.services().signedRuntime(updated)->package.id, newer.package.id);
}

TEST_F(UpdatesPageWindow, AnExcludedServiceStaysExcludedAfterARestartAndTheScheduleLeavesItAlone)
{
    std::unique_ptr<test::ModelInHome> home = makeHome();
    const ServiceInstance cache = addRedis(*home);
    const Services::EnginePackage newer = Services::renamed(
        Services::redis(), u"redis-newer"_s, Services::redis().package.compatibilityLine + u".99"_s);
    Services::publish(m_origin, newer);
    publishServices({Services::redis().package, newer.package});
    test::awaitWithin(home->model().services().checkForRuntimeUpdates(true), 120s);
    const QString id = serviceID(cache);
    {
        UpdatesPage page(updatesContextOf(home->model()));
        page.resize(test::firstRunPageSize(home->model()));
        page.show();
        const Rows rows(page);
        ASSERT_TRUE(test::waitUntil([&] { return rows.updateLabel(id) == u"Update…"_s; }));
        EXPECT_TRUE(rows.isIncluded(id));
        EXPECT_EQ(rows.data(id, UpdateItemListModel::includeAccessibleRole),
                  u"Include Cache in Update All and automatic updates"_s);
        rows.clickInclude(id);
        EXPECT_TRUE(home->model().updates().preferences().excluded.contains(id));
        ASSERT_TRUE(test::waitUntil([&] { return !rows.isIncluded(id); }));
        EXPECT_EQ(rows.data(id, UpdateItemListModel::includeToolTipRole),
                  u"Excluded from Update All and automatic updates. You can still update it individually."_s);
        // The excluded service is still updated on its own: by its button and by Return on its row.
        rows.clickUpdate(id);
        ASSERT_NE(page.reviewSheet(), nullptr);
        EXPECT_EQ(page.reviewSheet()->findChild<QLabel *>(u"updatesReviewTitle"_s)->text(),
                  u"Update Cache?"_s);
        page.reviewSheet()->close();
        ASSERT_TRUE(test::waitUntil([&] { return !page.reviewSheet(); }));
        rows.list->setFocus();
        rows.list->setCurrentIndex(rows.row(id));
        QTest::keyClick(rows.list, Qt::Key_Return);
        ASSERT_NE(page.reviewSheet(), nullptr);
        EXPECT_EQ(page.reviewSheet()->findChild<QLabel *>(u"updatesReviewTitle"_s)->text(),
                  u"Update Cache?"_s);
        page.reviewSheet()->close();
        auto *automatic = page.findChild<QCheckBox *>(u"updatesAutomatic"_s);
        ASSERT_FALSE(automatic->isChecked());
        QTest::keyClick(automatic, Qt::Key_Space);
        EXPECT_TRUE(home->model().updates().preferences().automatic);
        EXPECT_TRUE(page.findChild<QLabel *>(u"updatesNextCheck"_s)->isVisible());
        test::saveScreenshot(page, u"updates"_s, u"updates-excluded"_s);
    }

    // A restarted coordinator reads the stored choice; its first scheduled pass, due at once since
    // automatic updates were just switched on, leaves the excluded service as it is.
    AppModel &model = home->model();
    QTemporaryDir defaultsFolder;
    UserDefaults defaults(u"test"_s, defaultsFolder.filePath(u"defaults.ini"_s));
    UpdateCoordinator restarted(
        &model.runtimes(), &model.services(), &model.runtimeDownloads(), &defaults,
        NativeAppUpdater::Settings{},
        UpdateCoordinator::Options{.loopPeriod = 20ms,
                                   .refreshCatalog = [](CancellationToken) -> QCoro::Task<> { co_return; }});
    restarted.setFrequency(UpdateCheckFrequency::manual);
    EXPECT_TRUE(restarted.preferences().excluded.contains(id));
    EXPECT_TRUE(restarted.preferences().automatic);
    restarted.start();
    ASSERT_TRUE(
        test::waitUntil([&] { return restarted.preferences().lastAutomaticAttempt.has_value(); }, 60s));
    test::awaitWithin(restarted.stop());
    EXPECT_FALSE(restarted.batch().states().contains(id)) << "the excluded service was never queued";
    EXPECT_TRUE(model.services().runtimeUpdates().contains(cache.id)) << "its engine was not updated";
}

TEST_F(UpdatesPageWindow, AFailedUpdatesSentenceCanBeSelectedAndCopiedUntilTheFailureIsCleared)
{
    std::unique_ptr<test::ModelInHome> home = makeHome();
    const ServiceInstance cache = addRedis(*home);
    const QString id = serviceID(cache);
    const QString sentence = u"The download of Redis stopped before it was complete. Check the connection "
                             u"and try again."_s;
    ManagedUpdateBatch &batch = home->model().updates().batch();
    const auto noReason = [] { return std::optional<QString>(); };
    UpdatesPage page(updatesContextOf(home->model()));
    page.resize(test::firstRunPageSize(home->model()));
    page.show();
    const Rows rows(page);
    ASSERT_TRUE(test::waitUntil([&] { return rows.row(id).isValid(); }));
    EXPECT_TRUE(rows.detailLabels().isEmpty()) << "rows without a detail are painted alone";

    batch.enqueue(id, noReason, [sentence](CancellationToken) -> QCoro::Task<> {
        throw KIVError(sentence);
        co_return;
    });
    // The label sits where the delegate would paint the detail, all of it seen once the page has
    // made room for the taller row; it is the one label, as only the failed row has a detail.
    ASSERT_TRUE(test::waitUntil([&] {
        const QList<QLabel *> labels = rows.detailLabels();
        return labels.size() == 1 && labels.front()->text() == sentence &&
               labels.front()->geometry() == rows.geometry(id).statusDetail &&
               labels.front()->visibleRegion() == QRegion(labels.front()->rect());
    })) << rows.data(id, UpdateItemListModel::statusDetailRole).toStdString();
    QLabel *label = rows.detailLabels().front();
    EXPECT_EQ(rows.data(id, UpdateItemListModel::statusRole), u"Update failed"_s);
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->font(), TextStyles::caption(rows.list->font()));
    EXPECT_EQ(label->palette().color(label->foregroundRole()),
              TextStyles::toneColour(TextStyles::Tone::warning));
    EXPECT_EQ(label->textInteractionFlags(), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    EXPECT_TRUE(rows.paintsNothingOver(id, rows.geometry(id).statusDetail))
        << "the sentence is not drawn twice";
    EXPECT_FALSE(rows.paintsNothingOver(id, rows.geometry(id).status)) << "the status beside it still is";
    test::saveScreenshot(page, u"updates"_s, u"updates-failed"_s);

    // Dragging across the label selects its text; all of it selected from the keyboard copies.
    const QPoint start = label->rect().topLeft() + QPoint(2, label->fontMetrics().height() / 2);
    QTest::mousePress(label, Qt::LeftButton, {}, start);
    QTest::mouseMove(label, start + QPoint(label->width() / 2, 0));
    QTest::mouseRelease(label, Qt::LeftButton, {}, start + QPoint(label->width() / 2, 0));
    EXPECT_TRUE(label->hasSelectedText());
    EXPECT_TRUE(sentence.startsWith(label->selectedText())) << label->selectedText().toStdString();
    QGuiApplication::clipboard()->clear();
    label->setFocus();
    QTest::keyClick(label, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(label->selectedText(), sentence);
    QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), sentence);

    // An update that goes through clears the failure, and the label goes with it.
    batch.enqueue(id, noReason, [](CancellationToken) -> QCoro::Task<> { co_return; });
    ASSERT_TRUE(test::waitUntil([&] {
        return rows.data(id, UpdateItemListModel::statusRole) == u"Updated"_s &&
               rows.detailLabels().isEmpty();
    }));
    EXPECT_FALSE(rows.list->isPersistentEditorOpen(rows.row(id)));
}

TEST_F(UpdatesPageWindow, APreferenceThatCannotBeSavedKeepsTheStoredStateAndSaysWhy)
{
    std::unique_ptr<test::ModelInHome> home = makeHome();
    const ServiceInstance cache = addRedis(*home);
    // A folder where the preferences file belongs: no write can replace it.
    ASSERT_TRUE(QDir().mkpath(home->root() + u"/"_s + UpdateCoordinator::preferencesFileName));
    UpdatesPage page(updatesContextOf(home->model()));
    page.show();
    auto *automatic = page.findChild<QCheckBox *>(u"updatesAutomatic"_s);
    QTest::keyClick(automatic, Qt::Key_Space);
    EXPECT_FALSE(automatic->isChecked());
    EXPECT_FALSE(home->model().updates().preferences().automatic);
    const auto *error = page.findChild<ErrorLine *>(u"updatesError"_s);
    ASSERT_TRUE(test::waitUntil([&] {
        return error->message().startsWith(u"Could not save update preferences: "_s);
    })) << error->message().toStdString();
    const QString id = serviceID(cache);
    const Rows rows(page);
    ASSERT_TRUE(test::waitUntil([&] { return rows.row(id).isValid(); }));
    // Space on the row switches its include box, as a click does.
    rows.list->setFocus();
    rows.list->setCurrentIndex(rows.row(id));
    QSignalSpy requested(rows.delegate, &UpdateRowDelegate::inclusionRequested);
    QTest::keyClick(rows.list, Qt::Key_Space);
    ASSERT_EQ(requested.count(), 1);
    EXPECT_EQ(requested.front().at(1).toBool(), false);
    EXPECT_TRUE(test::waitUntil([&] { return rows.isIncluded(id); }))
        << "the row shows the stored inclusion again";
    EXPECT_FALSE(home->model().updates().preferences().excluded.contains(id));
}

TEST_F(UpdatesPageWindow, CataloguesOfRuntimesKIVNeverInstalledFailingLeaveNoRowUnchecked)
{
    // The host serves no runtime catalogue, and KIV has installed no runtime from it.
    std::unique_ptr<test::ModelInHome> home = makeHome();
    const UpdateCoordinator &updates = home->model().updates();
    UpdatesPage page(updatesContextOf(home->model()));
    page.resize(test::firstRunPageSize(home->model()));
    page.show();
    auto *check = page.findChild<QPushButton *>(u"updatesCheck"_s);
    ASSERT_TRUE(test::waitUntil([&] { return check->isEnabled(); }));
    QTest::mouseClick(check, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [&] { return !updates.isChecking() && (updates.lastCheck() || updates.error()); }, 120s));
    ASSERT_TRUE(home->model().runtimes().catalogError(RuntimeFamily::bun)) << "the host has no Bun";
    const auto *summary = page.findChild<QLabel *>(u"updatesSummary"_s);
    // The page redraws a moment after the coordinator changes.
    EXPECT_TRUE(test::waitUntil([&] { return !summary->text().startsWith(u"Checking"_s); }));
    EXPECT_EQ(summary->text(), u"No included updates available."_s);
    EXPECT_FALSE(page.findChild<ErrorLine *>(u"updatesError"_s)->isVisible());
}

TEST_F(UpdatesPageWindow, AFilterThatMatchesNothingSaysSoAndRuntimesOutsideKIVAreLocked)
{
    std::unique_ptr<test::ModelInHome> home = makeHome();
    UpdatesPage page(updatesContextOf(home->model()));
    page.show();
    // Debian's own PHP on this machine is found on PATH and is managed outside KIV.
    const Rows rows(page);
    for (const Item &row : home->model().updates().items()) {
        if (row.id.startsWith(u"external:"_s)) {
            ASSERT_TRUE(rows.row(row.id).isValid()) << row.id.toStdString();
            EXPECT_TRUE(rows.row(row.id).data(UpdateItemListModel::managedOutsideRole).toBool());
            EXPECT_EQ(rows.data(row.id, Qt::AccessibleDescriptionRole), u"Managed outside KIV"_s);
            EXPECT_FALSE(rows.row(row.id).data(Qt::CheckStateRole).isValid()) << "no include box";
            // A click where the box would be changes nothing.
            rows.clickInclude(row.id);
            EXPECT_FALSE(home->model().updates().preferences().excluded.contains(row.id));
        }
    }
    QTest::keyClicks(page.findChild<QLineEdit *>(u"updatesFilter"_s), u"no such component"_s);
    EXPECT_TRUE(test::waitUntil([&] {
        const auto *empty = page.findChild<QLabel *>(u"updatesEmpty"_s);
        return empty && empty->isVisible() && empty->text() == u"No components match your filter."_s;
    }));
    EXPECT_FALSE(rows.list->isVisible());
    EXPECT_FALSE(page.findChild<QPushButton *>(u"updatesApplyAll"_s)->isEnabled());
}

TEST(UpdateTimes, WritesTheTimeOfDayAndTheDayInTheUsersLocaleWithoutYearOrSeconds)
{
    const QLocale before;
    const QDateTime afternoon(QDate(2026, 12, 19), QTime(15, 5, 42));
    // Newer locale data puts a narrow no-break space before the marker; the words are what count.
    const auto plain = [](QString text) { return text.replace(QChar(0x202F), u' '); };
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(plain(UpdateTimes::timeOfDay(afternoon)), u"3:05 PM"_s);
    EXPECT_EQ(plain(UpdateTimes::dayAndTime(afternoon)), u"Dec 19, 3:05 PM"_s);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    EXPECT_EQ(UpdateTimes::timeOfDay(afternoon), u"15:05"_s);
    EXPECT_EQ(UpdateTimes::dayAndTime(afternoon), u"Dec 19, 15:05"_s);
    QLocale::setDefault(before);
}

// What the review names as restarted by an update: the running sites on a KIV-managed runtime and
// a running service; nothing for a system runtime, a stopped site or service, or one that is gone.
TEST(UpdateRestarts, NamesOnlyWhatRunsOnTheUpdatedComponent)
{
    test::ModelInHome home;
    test::FakePHPRuntime::make(home.root() + u"/runtimes/php/8.2.20"_s, u"8.2.20"_s);
    home.load();
    AppModel &model = home.model();
    const auto pinned = [&](const QString &name) {
        Site site = home.addSite(name, {{u"index.php"_s, "<?php echo 'up';"}});
        site.phpVersion = u"8.2.20"_s;
        syncWait(model.sites().updateInBackground(site));
        return site;
    };
    const Site blog = pinned(u"blog"_s);
    pinned(u"idle"_s);                                                                 // stays stopped
    const Site shop = home.addSite(u"shop"_s, {{u"index.php"_s, "<?php echo 'up';"}}); // on Debian's PHP 8.2
    for (const Site &site : {blog, shop}) {
        test::awaitWithin(model.siteStart().startSite(site), 120s);
        ASSERT_TRUE(home.isRunning(site)) << model.error().value_or(u""_s).toStdString();
    }
    ServiceManager &services = home->services();
    const ServiceInstance cache = services.create(ServiceKind::redis, u"Cache"_s, test::freeLoopbackPort(),
                                                  u"Default"_s, false, u"kiv"_s);

    const auto item = [](const QString &id, bool service) {
        UpdateCoordinator::Item updated;
        updated.id = id;
        updated.isService = service;
        return updated;
    };
    const QString serviceID = u"service:"_s + StoredJson::uuid(cache.id);
    struct Case
    {
        const char *label;
        UpdateCoordinator::Item item;
        QStringList restarted;
    };
    const Case cases[] = {
        // The system's PHP is of the same release line, but it is not KIV's to update.
        {"the managed PHP line: the running site on KIV's runtime only",
         item(ManagedUpdatePreferences::runtimeID(RuntimeFamily::php, u"8.2.20"_s), false),
         {u"blog"_s}},
        {"a line with no runtime installed",
         item(ManagedUpdatePreferences::runtimeID(RuntimeFamily::php, u"8.1.0"_s), false),
         {}},
        {"a stopped service", item(serviceID, true), {}},
        {"a service that is gone", item(u"service:"_s + StoredJson::uuid(QUuid::createUuid()), true), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(UpdateRestarts::of(model.runtimes(), model.runtimeWorkflow(), model.services(), c.item),
                  c.restarted);
    }
    ServiceManagerTestAccess::setStatus(services, cache.id, ServiceStatus::running());
    EXPECT_EQ(UpdateRestarts::of(model.runtimes(), model.runtimeWorkflow(), model.services(),
                                 item(serviceID, true)),
              QStringList{u"Cache"_s});
}

} // namespace
} // namespace kiv
