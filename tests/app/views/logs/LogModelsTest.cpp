// The logs browser's list over a parsed Laravel log, and the logs it offers for the sites of a
// real data root: each site's own log, the files the user opened and the site's storage/logs.
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "ModelInHome.h"
#include "app/views/logs/LogEntryListModel.h"
#include "app/views/logs/LogSources.h"
#include "core/foundation/CancellationError.h"
#include "core/inspector/InspectorLogs.h"
#include "core/sites/SiteManager.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString laravelLog = u"[2026-12-19 10:00:00] local.ERROR: Order 1 could not be paid\n"
                           "[stacktrace]\n"
                           "#0 /srv/shop/app/Http/Controllers/OrderController.php(42): pay()\n"
                           "[2026-12-19 10:00:01] local.INFO: Order 2 shipped\n"
                           "[2026-12-19 10:00:02] local.CRITICAL: Disk full\n"
                           "[2026-12-19 10:00:03] local.INFO: Order 3 shipped to OrderController\n"_s;

QStringList headlines(const LogEntryListModel &model)
{
    QStringList lines;
    for (int row = 0; row < model.rowCount(); ++row) {
        lines << model.index(row).data(LogEntryListModel::headlineRole).toString();
    }
    return lines;
}

TEST(LogEntryListModel, ListsTheEntriesNewestFirstByLevelAndText)
{
    const std::vector<InspectorLogEntry> entries = InspectorLogs::parse(laravelLog);
    EXPECT_EQ(LogEntryListModel::levels(entries),
              (QStringList{u"All Levels"_s, u"CRITICAL"_s, u"ERROR"_s, u"INFO"_s}));
    LogEntryListModel model;
    const auto show = [&](const QString &level, const QString &search) {
        model.setEntries(LogEntryListModel::filtered(entries, level, search, {}));
        return headlines(model);
    };
    ASSERT_EQ(show(u"All Levels"_s, {}).size(), 4);
    EXPECT_EQ(headlines(model).front(),
              u"[2026-12-19 10:00:03] local.INFO: Order 3 shipped to OrderController"_s);
    EXPECT_EQ(headlines(model).back(), u"[2026-12-19 10:00:00] local.ERROR: Order 1 could not be paid"_s);

    const QModelIndex error = model.index(3);
    EXPECT_EQ(error.data().toString(),
              u"[2026-12-19 10:00:00] local.ERROR: Order 1 could not be paid\nERROR"_s);
    EXPECT_EQ(error.data(Qt::AccessibleTextRole),
              u"ERROR: [2026-12-19 10:00:00] local.ERROR: Order 1 could not be paid"_s);
    const QModelIndex info = model.index(0);
    EXPECT_EQ(error.data(LogEntryListModel::isErrorRole), true);
    EXPECT_EQ(model.index(1).data(LogEntryListModel::isErrorRole), true) << "CRITICAL is an error";
    EXPECT_EQ(info.data(LogEntryListModel::isErrorRole), false);
    EXPECT_EQ(model.row(entries.front().id), 3);
    EXPECT_EQ(model.row(entries.front().id + 100), std::nullopt);

    // The text is searched, stack trace included, ignoring case; the level narrows it.
    EXPECT_EQ(show(u"All Levels"_s, u"ordercontroller"_s),
              (QStringList{u"[2026-12-19 10:00:03] local.INFO: Order 3 shipped to OrderController"_s,
                           u"[2026-12-19 10:00:00] local.ERROR: Order 1 could not be paid"_s}));
    EXPECT_EQ(show(u"ERROR"_s, u"OrderController"_s),
              QStringList{u"[2026-12-19 10:00:00] local.ERROR: Order 1 could not be paid"_s});
    EXPECT_EQ(show(u"DEBUG"_s, {}), QStringList{});

    CancellationToken cancel;
    cancel.cancel();
    EXPECT_THROW(LogEntryListModel::filtered(entries, LogEntryListModel::allLevels, {}, cancel),
                 CancellationError);
}

QStringList labels(const std::vector<LogSource> &sources)
{
    QStringList texts;
    for (const LogSource &source : sources) {
        texts << source.label;
    }
    return texts;
}

TEST(LogSources, OffersEachSitesLogsTheOpenedFilesAndStorageLogsOnce)
{
    test::ModelInHome home;
    home.load();
    std::map<QString, QByteArray> files{{u"index.php"_s, "<?php echo 'ok';"},
                                        {u"storage/logs/.hidden.log"_s, "x\n"},
                                        {u"storage/logs/notes.txt"_s, "x\n"}};
    for (int day = 1; day <= LogSources::mostFilesPerFolder + 2; ++day) {
        files[u"storage/logs/laravel-2026-12-%1.log"_s.arg(day, 2, 10, QChar(u'0'))] = "[x] local.INFO: y\n";
    }
    const Site shop = home.addSite(u"shop"_s, files);
    const QString siteLog = home->sites().root().siteLog(shop.id);
    const QString storage = QDir(shop.path).filePath(u"storage/logs"_s);
    const QString opened = home.filePath(u"elsewhere/worker.log"_s);

    // A file opened twice, or one a site already offers, is offered once.
    const std::vector<LogSource> explicitSources =
        LogSources::explicitSources(home.model().sites(), home.model().services(), {opened, opened, siteLog});
    EXPECT_EQ(explicitSources.front(), (LogSource{siteLog, u"shop · Server"_s}));
    EXPECT_EQ(explicitSources.back(), (LogSource{opened, u"worker.log"_s}));
    EXPECT_EQ(labels(explicitSources).count(u"worker.log"_s), 1);
    EXPECT_EQ(labels(explicitSources).count(u"shop · Server"_s), 1);

    const std::vector<LogSource> folders = LogSources::directories(home.model().sites());
    ASSERT_EQ(folders, (std::vector<LogSource>{{storage, u"shop"_s}}));

    const std::vector<LogSource> sources = LogSources::discover(explicitSources, folders);
    ASSERT_EQ(sources.size(), explicitSources.size() + LogSources::mostFilesPerFolder);
    EXPECT_TRUE(std::equal(explicitSources.begin(), explicitSources.end(), sources.begin()));
    const LogSource &firstFound = sources[explicitSources.size()];
    EXPECT_EQ(firstFound.label, u"shop · laravel-2026-12-62.log"_s) << "the newest-looking name first";
    EXPECT_EQ(QFileInfo(firstFound.path).absolutePath(), storage);
    EXPECT_EQ(sources.back().label, u"shop · laravel-2026-12-03.log"_s) << "the oldest two are left out";
    for (const QString &label : labels(sources)) {
        EXPECT_FALSE(label.contains(u"hidden"_s) || label.contains(u"notes"_s)) << label.toStdString();
    }

    // A storage log already opened is not offered twice.
    const QString openedStorageLog = QDir(storage).filePath(u"laravel-2026-12-62.log"_s);
    const std::vector<LogSource> withOpened = LogSources::discover(
        LogSources::explicitSources(home.model().sites(), home.model().services(), {openedStorageLog}),
        folders);
    EXPECT_EQ(std::count_if(withOpened.begin(), withOpened.end(),
                            [&](const LogSource &source) { return source.path == openedStorageLog; }),
              1);
}

} // namespace
} // namespace kiv
