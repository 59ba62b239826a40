// Framework detection over a parked folder of 1,000 projects of ten shapes (the background scan
// of parked folders), against the cheapest read of the same information: one listing of every
// project folder and a read of its composer.json.

#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/FolderEntries.h"
#include "core/sites/SiteDiscovery.h"

namespace {

using Files = std::vector<std::pair<const char *, const char *>>;

const std::vector<Files> &projectShapes()
{
    static const std::vector<Files> shapes{
        {{"composer.json", R"({"require": {"laravel/framework": "^11.0"}})"},
         {"artisan", ""},
         {"public/index.php", ""}},
        {{"composer.json", R"({"require": {"symfony/framework-bundle": "^7.0"}})"},
         {"bin/console", ""},
         {"public/index.php", ""}},
        {{"wp-settings.php", ""}, {"wp-includes/version.php", ""}, {"index.php", ""}},
        {{"web/wp/wp-settings.php", ""}, {"web/index.php", ""}},
        {{"composer.json", R"({"require": {"drupal/core-recommended": "^10"}})"}, {"web/index.php", ""}},
        {{"package.json", R"({"scripts": {"dev": "vite"}})"}, {"index.html", ""}},
        {{"index.html", ""}},
        {{"public/index.php", ""}, {"src/App.php", ""}},
        {{"kiv-driver.json",
          R"({"schemaVersion": 1, "name": "Docs", "kind": "static", "documentRoot": "dist"})"},
         {"dist/index.html", ""}},
        {{"README.md", "notes"}},
    };
    return shapes;
}

struct ParkedFolder
{
    QTemporaryDir folder;
    QStringList projects;

    ParkedFolder()
    {
        for (int index = 0; index < 1'000; ++index) {
            const QString project = folder.filePath(QStringLiteral("project-%1").arg(index));
            for (const auto &[relative, content] : projectShapes()[index % projectShapes().size()]) {
                const QString path = project + QLatin1Char('/') + QLatin1String(relative);
                QDir().mkpath(QFileInfo(path).path());
                QFile file(path);
                if (!file.open(QIODevice::WriteOnly) || file.write(content) < 0) {
                    throw std::runtime_error("cannot write the benchmark projects");
                }
            }
            projects.append(project);
        }
    }
};

ParkedFolder &parked()
{
    static ParkedFolder folder;
    return folder;
}

void detectParkedProjects(benchmark::State &state)
{
    const QStringList folders{parked().folder.path()};
    const kiv::CancellationToken cancel;
    for (auto _ : state) {
        const kiv::SiteDiscovery::WorkspaceSnapshot snapshot =
            kiv::SiteDiscovery::workspaceSnapshot(folders, {}, cancel);
        if (snapshot.projects.size() != 900) {
            state.SkipWithError("detection found the wrong projects");
            return;
        }
    }
    state.counters["projects"] = 1'000;
}

void listEveryProject(benchmark::State &state)
{
    for (auto _ : state) {
        qsizetype entries = 0;
        for (const QString &name : kiv::folderEntryNames(parked().folder.path())) {
            const QString project = parked().folder.path() + QLatin1Char('/') + name;
            entries += kiv::folderEntryNames(project).size();
            QFile composer(project + QStringLiteral("/composer.json"));
            if (composer.open(QIODevice::ReadOnly)) {
                benchmark::DoNotOptimize(composer.readAll());
            }
        }
        benchmark::DoNotOptimize(entries);
    }
    state.counters["projects"] = 1'000;
}

BENCHMARK(detectParkedProjects)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(listEveryProject)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    parked(); // written once, before anything is timed
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
