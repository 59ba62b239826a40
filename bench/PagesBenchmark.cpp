// The window's pages as a user meets them with a large data root: the real MainWindow, drawn
// offscreen, over a data root holding 1,000 sites (KIV_BENCH_SITES sets another number), 100
// registered services and 10,000 captured dump events. For every page it records how long the first opening
// takes (the page is built then), and for every page with a list the longest single step of scrolling it and
// of typing into its search field: each step is one change followed by the event loop running everything the
// change queued, so the longest step is the longest the loop was held. Last, the model's quit with all those
// sites (none running), as the app's quit runs it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QUuid>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include "PairedStarts.h"
#include "app/model/AppModel.h"
#include "app/model/Destination.h"
#include "app/shell/MainWindow.h"
#include "app/support/Symbols.h"
#include "core/foundation/KIVPaths.h"
#include "core/inspector/InspectorDumpHistory.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using bench::Clock;
using bench::millisecondsSince;

/// The sites of the data root: 1,000 unless KIV_BENCH_SITES says otherwise.
int siteCount()
{
    bool valid = false;
    const int asked = qEnvironmentVariableIntValue("KIV_BENCH_SITES", &valid);
    return valid && asked > 0 ? asked : 1'000;
}
constexpr int serviceCount = 100;
constexpr int eventCount = 10'000;

void writeJson(const QString &path, const QJsonDocument &document)
{
    // Compact: 10,000 sites indented by four spaces would pass the registry's 8 MiB limit, which
    // the app's own two-space form keeps under.
    test::writeFile(path, document.toJson(QJsonDocument::Compact), 0600);
}

/// Linked sites, half static and half PHP, each with a project folder of its own outside any
/// parked folder (so none starts by itself), in the form the app stores them.
void writeSites(const QString &root, const QString &projects)
{
    QJsonArray sites;
    for (int index = 1, count = siteCount(); index <= count; ++index) {
        const bool isStatic = index % 2 == 1;
        const QString folder = projects + QStringLiteral("/site%1").arg(index);
        test::writeFile(folder + (isStatic ? QStringLiteral("/index.html") : QStringLiteral("/index.php")),
                        QByteArray::number(index));
        sites.append(QJsonObject{
            {QStringLiteral("aliases"), QJsonArray{}},
            {QStringLiteral("automaticDebugging"), false},
            {QStringLiteral("certificateSource"), QStringLiteral("generated")},
            {QStringLiteral("createdAt"), 819000000.5 + index},
            {QStringLiteral("debugEnabled"), false},
            {QStringLiteral("detectPhpStormBreakpoints"), false},
            {QStringLiteral("directoryListing"), false},
            {QStringLiteral("frontController"), QStringLiteral("index.php")},
            {QStringLiteral("httpsEnabled"), false},
            {QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
            {QStringLiteral("isFavorite"), false},
            {QStringLiteral("kind"), isStatic ? QStringLiteral("staticSite") : QStringLiteral("php")},
            {QStringLiteral("localHost"), QStringLiteral("localhost")},
            {QStringLiteral("name"), QStringLiteral("site%1").arg(index)},
            {QStringLiteral("nodeScript"), QStringLiteral("dev")},
            {QStringLiteral("path"), folder},
            {QStringLiteral("phpWorkers"), 4},
            {QStringLiteral("port"), 20000 + index},
            {QStringLiteral("profileEnabled"), false},
            {QStringLiteral("responseHeaders"), QJsonObject{}},
            {QStringLiteral("spaFallback"), false},
            {QStringLiteral("spxEnabled"), false},
        });
    }
    writeJson(root + QStringLiteral("/sites.json"),
              QJsonDocument(QJsonObject{{QStringLiteral("automaticStartupDisabledFolders"), QJsonArray{}},
                                        {QStringLiteral("defaultProjectFolderConfigured"), false},
                                        {QStringLiteral("excludedPaths"), QJsonArray{}},
                                        {QStringLiteral("parkedDirectories"), QJsonArray{}},
                                        {QStringLiteral("sites"), sites}}));
}

/// Registered services (not installed, not running, none started by itself) on ports of their own.
void writeServices(const QString &root)
{
    const std::pair<const char *, const char *> kinds[] = {{"mariaDB", "MariaDB"},
                                                           {"postgresql", "PostgreSQL"},
                                                           {"redis", "Redis"},
                                                           {"meilisearch", "Meilisearch"}};
    QJsonArray services;
    for (int index = 0; index < serviceCount; ++index) {
        const auto &[kind, name] = kinds[index % std::size(kinds)];
        services.append(QJsonObject{
            {QStringLiteral("autoStart"), false},
            {QStringLiteral("createdAt"), 819000200.25 + index},
            {QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
            {QStringLiteral("kind"), QString::fromLatin1(kind)},
            {QStringLiteral("managedUsername"), QStringLiteral("kiv")},
            {QStringLiteral("name"), QStringLiteral("%1 %2").arg(QString::fromLatin1(name)).arg(index + 1)},
            {QStringLiteral("port"), 40000 + index},
            {QStringLiteral("tlsEnabled"), false},
            {QStringLiteral("usesPrivateDatabaseCredentials"), false},
            {QStringLiteral("version"), QStringLiteral("Default")},
        });
    }
    writeJson(root + QStringLiteral("/services.json"), QJsonDocument(services));
}

void writeEvents(const QString &root)
{
    const DataRoot dataRoot(root);
    const InspectorDumpHistory::Opened history = InspectorDumpHistory::open(dataRoot);
    InspectorEventPayload payload;
    payload.kind = QStringLiteral("dump");
    payload.project = QStringLiteral("site2");
    payload.file = QStringLiteral("/srv/site2/app/Http/Controllers/HomeController.php");
    payload.line = 42;
    const QDateTime start = QDateTime::currentDateTimeUtc();
    for (int index = 0; index < eventCount; ++index) {
        payload.value = InspectorValue{InspectorValue::Object{
            {QStringLiteral("user"), InspectorValue{QStringLiteral("user-%1").arg(index)}},
            {QStringLiteral("id"), InspectorValue{double(index)}}}};
        history.store->appendNow(
            InspectorEvent(payload, QUuid::createUuid(), StoredDate(start.addMSecs(index))));
    }
}

/// The filled data root and the app's model over it, made once for every benchmark, after the
/// model's first refresh as the window's start runs it.
struct FilledApp
{
    test::FakeHome home;
    QString root = home.filePath(QStringLiteral("data"));
    test::ScopedEnvironmentVariable dataRoot{"KIV_HOME", root};
    std::unique_ptr<AppModel> model;

    FilledApp()
    {
        KIVPaths::ensureDirectory(root);
        writeSites(root, home.filePath(QStringLiteral("projects")));
        writeServices(root);
        writeEvents(root);
        model = std::make_unique<AppModel>(AppModel::Settings{
            .root = DataRoot(root),
            .sources = PackageSources::fromBuildSettings(),
            .isDefaultRoot = false,
            .hasCustomHome = true,
            .routing = LocalRoutingManager::Context{.root = DataRoot(root)},
        });
        QCoro::waitFor(model->refresh());
    }
    ~FilledApp()
    {
        if (!hasQuit) {
            QCoro::waitFor(model->shutDown());
        }
    }
    bool hasQuit = false;

    /// Why the records did not all arrive; empty when they did.
    QString missingRecords() const
    {
        if (model->sites().sites().size() != static_cast<std::size_t>(siteCount())) {
            return QStringLiteral("the model holds %1 sites").arg(model->sites().sites().size());
        }
        if (model->services().instances().size() != serviceCount) {
            return QStringLiteral("the model holds %1 services").arg(model->services().instances().size());
        }
        return {};
    }
};

/// Made on first use; dropped by the quit benchmark or at the end of main, while the
/// application object still lives.
std::unique_ptr<FilledApp> &filledAppHolder()
{
    static std::unique_ptr<FilledApp> app;
    return app;
}

FilledApp &filledApp()
{
    std::unique_ptr<FilledApp> &app = filledAppHolder();
    if (!app) {
        app = std::make_unique<FilledApp>();
    }
    return *app;
}

/// The CPU time the calling thread has used, in milliseconds.
double threadCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1'000.0 + static_cast<double>(now.tv_nsec) / 1'000'000.0;
}

/// The longest step seen, as wall time and as the main thread's CPU time: on a loaded machine
/// the wall time also holds the waits for a free core, which the CPU time leaves out.
struct LongestStep
{
    double wall = 0;
    double cpu = 0;
};

/// Milliseconds `change` and the event loop's handling of what it queued take.
template <typename Change> double stepMilliseconds(Change change, LongestStep *longest = nullptr)
{
    const double cpuBegin = threadCpuMilliseconds();
    const Clock::time_point begin = Clock::now();
    change();
    QCoreApplication::processEvents();
    const double wall = millisecondsSince(begin);
    if (longest) {
        longest->wall = std::max(longest->wall, wall);
        longest->cpu = std::max(longest->cpu, threadCpuMilliseconds() - cpuBegin);
    }
    return wall;
}

std::unique_ptr<MainWindow> shownWindow(AppModel &model)
{
    auto window = std::make_unique<MainWindow>(&model);
    window->resize(1280, 800);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) {
        std::fputs("the window was not exposed\n", stderr);
    }
    QCoreApplication::processEvents();
    return window;
}

void selectPage(MainWindow &window, Destination destination)
{
    auto *sidebar = window.findChild<QListView *>(QStringLiteral("sidebar"));
    sidebar->setCurrentIndex(sidebar->model()->index(static_cast<int>(destination), 0));
}

/// The first opening of a page in a new window: selecting it until the loop is idle again.
void openPage(benchmark::State &state, Destination destination)
{
    FilledApp &app = filledApp();
    if (const QString missing = app.missingRecords(); !missing.isEmpty()) {
        state.SkipWithError(missing.toStdString().c_str());
        return;
    }
    const double loadBefore = bench::loadAverage();
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The window opens on the stored page; start every opening from another one.
        selectPage(*shownWindow(*app.model),
                   destination == Destination::activity ? Destination::sites : Destination::activity);
        std::unique_ptr<MainWindow> window = shownWindow(*app.model);
        state.ResumeTiming();
        const double opened = stepMilliseconds([&] { selectPage(*window, destination); });
        state.PauseTiming();
        longest = std::max(longest, opened);
        window.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["longest_open_ms"] = longest;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = bench::loadAverage();
}

/// Scrolling every list and scrolling area of a page from top to bottom a page at a time, then typing a
/// search into its search field one key at a time and clearing it again.
void scrollAndFilter(benchmark::State &state, Destination destination)
{
    FilledApp &app = filledApp();
    if (const QString missing = app.missingRecords(); !missing.isEmpty()) {
        state.SkipWithError(missing.toStdString().c_str());
        return;
    }
    const double loadBefore = bench::loadAverage();
    std::unique_ptr<MainWindow> window = shownWindow(*app.model);
    selectPage(*window, destination);
    QCoreApplication::processEvents();
    QWidget *page = window->page(destination);
    LongestStep longestScroll;
    LongestStep longestKey;
    int steps = 0;
    for (auto _ : state) {
        // Lists and the scrolling pages that hold them alike.
        for (QAbstractScrollArea *area : page->findChildren<QAbstractScrollArea *>()) {
            if (!area->isVisible() || area->objectName() == QStringLiteral("sidebar")) {
                continue;
            }
            QScrollBar *bar = area->verticalScrollBar();
            for (int value = bar->minimum(); value <= bar->maximum(); value += std::max(1, bar->pageStep())) {
                stepMilliseconds([&] { bar->setValue(value); }, &longestScroll);
                ++steps;
            }
            stepMilliseconds([&] { bar->setValue(bar->minimum()); }, &longestScroll);
        }
        for (QLineEdit *field : page->findChildren<QLineEdit *>()) {
            // A spin box's field keeps a number whatever is typed or erased: not a search field.
            if (!field->isVisible() || field->isReadOnly() ||
                qobject_cast<QAbstractSpinBox *>(field->parentWidget())) {
                continue;
            }
            for (const QChar key : QStringLiteral("site99")) {
                stepMilliseconds([&] { QTest::keyClick(field, key.toLatin1()); }, &longestKey);
                ++steps;
            }
            // Bounded: a field that refuses to become empty must not hold the run for ever.
            for (qsizetype left = field->text().size(); left > 0 && !field->text().isEmpty(); --left) {
                stepMilliseconds([&] { QTest::keyClick(field, Qt::Key_Backspace); }, &longestKey);
                ++steps;
            }
        }
    }
    state.counters["longest_scroll_step_ms"] = longestScroll.wall;
    state.counters["longest_key_step_ms"] = longestKey.wall;
    state.counters["longest_scroll_step_cpu_ms"] = longestScroll.cpu;
    state.counters["longest_key_step_cpu_ms"] = longestKey.cpu;
    state.counters["steps"] = steps;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = bench::loadAverage();
}

/// The model's orderly quit over the filled data root: every site stopped (none runs), the
/// services and the routing stopped, the dump history written.
void quit(benchmark::State &state)
{
    FilledApp &app = filledApp();
    if (const QString missing = app.missingRecords(); !missing.isEmpty()) {
        state.SkipWithError(missing.toStdString().c_str());
        return;
    }
    const double loadBefore = bench::loadAverage();
    double took = 0;
    for (auto _ : state) {
        const Clock::time_point begin = Clock::now();
        QCoro::waitFor(app.model->shutDown());
        took = millisecondsSince(begin);
        app.hasQuit = true;
    }
    state.counters["quit_ms"] = took;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = bench::loadAverage();
    filledAppHolder().reset();
}

void registerPages()
{
    for (const Destination destination : Destinations::all()) {
        const std::string name = Destinations::title(destination).toStdString();
        benchmark::RegisterBenchmark(("openPage/" + name).c_str(), openPage, destination)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    for (const Destination destination :
         {Destination::sites, Destination::services, Destination::dumps, Destination::activity,
          Destination::logs, Destination::mail, Destination::updates}) {
        const std::string name = Destinations::title(destination).toStdString();
        benchmark::RegisterBenchmark(("scrollAndFilter/" + name).c_str(), scrollAndFilter, destination)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("quit", quit)->Unit(benchmark::kMillisecond)->Iterations(1);
}

} // namespace
} // namespace kiv

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS")) {
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu");
    }
    QApplication application(argc, argv);
    kiv::Symbols::installFallbackTheme(QApplication::palette());
    benchmark::Initialize(&argc, argv);
    kiv::registerPages();
    benchmark::RunSpecifiedBenchmarks();
    kiv::filledAppHolder().reset();
    benchmark::Shutdown();
    return 0;
}
