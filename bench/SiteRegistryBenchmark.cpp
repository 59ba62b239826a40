// Loading and saving the site registry (`sites.json`) with 1,000 and 9,000 sites (about the most
// of this shape that fit in the 8 MiB a registry may hold), against JSON readers alone on the same
// bytes and the atomic write of the same bytes, in one run; and the longest step a change (a mark,
// an edit, a removal, a link, an unpark, the automatic-start switch, a proxy site, an import of
// another tool's sites, HTTPS turned on with the site's own certificate, a certificate imported)
// holds the main thread for, with its save written in the background and, for the changes that
// also have a synchronous form, saved synchronously.

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "core/foundation/FileCommit.h"
#include "core/foundation/JsonPullReader.h"
#include "core/foundation/SyncWait.h"
#include "core/sites/SiteManager.h"
#include "core/sites/SiteMigration.h"
#include "core/sites/SiteRegistryDocument.h"

namespace {

kiv::SiteServingRules passThroughRules()
{
    return kiv::SiteServingRules{
        .normalizedHeaders = [](const std::map<QString, QString> &headers) { return headers; },
        .proxyTargetURL = [](const QString &target) { return target; },
        .checkProxyConfiguration = [](const kiv::Site &) {},
    };
}

/// A registry of `count` sites shaped like a working developer's: pins, an alias, a header, a group.
struct Registry
{
    QTemporaryDir folder;
    kiv::DataRoot root{folder.path()};
    QByteArray bytes;

    explicit Registry(int count)
    {
        kiv::SiteRegistryDocument document;
        for (int index = 0; index < count; ++index) {
            kiv::Site site;
            site.id = QUuid::createUuid();
            site.name = QStringLiteral("Project %1").arg(index);
            site.path = QStringLiteral("/home/developer/Sites/project-%1").arg(index);
            if (index == 0) {
                // The site the benchmarks change: an edit checks that its folders exist.
                site.path = folder.filePath(QStringLiteral("project-0"));
                if (!QDir().mkpath(site.path + QStringLiteral("/public"))) {
                    throw std::runtime_error("cannot make the edited site's folder");
                }
            }
            site.kind = index % 3 == 0 ? kiv::SiteKind::laravel : kiv::SiteKind::php;
            // Only the first site holds a port of the range new sites are given ports from, so a
            // link finds one free even while other programs here listen on some of it; the rest
            // have no more digits than the range's ports would.
            site.port = index == 0 ? 8100 : index < 7100 ? 1000 + index : 1900 + index;
            site.phpVersion = QStringLiteral("8.3");
            site.aliases = {QStringLiteral("admin-%1.test").arg(index)};
            site.responseHeaders = {{QStringLiteral("X-Frame-Options"), QStringLiteral("DENY")}};
            site.group = QStringLiteral("Clients");
            site.createdAt = QDateTime::currentDateTimeUtc();
            document.sites.push_back(site);
        }
        // The parked folder the unpark benchmarks forget and park again exists; the other is
        // the one the automatic-start switch flips.
        const QString parked = folder.filePath(QStringLiteral("parked"));
        if (!QDir().mkpath(parked)) {
            throw std::runtime_error("cannot make the parked folder");
        }
        document.parkedDirectories = {QStringLiteral("/home/developer/Sites"), parked};
        document.write(root.sitesRegistry());
        QFile file(root.sitesRegistry());
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("cannot read the benchmark registry");
        }
        bytes = file.readAll();
    }

    kiv::SiteManager::Context context() const { return {.root = root, .serving = passThroughRules()}; }
    /// The folder of the first site, which the removal and link benchmarks take out and put back.
    QString changedFolder() const { return folder.filePath(QStringLiteral("project-0")); }
    QString parkedFolder() const { return folder.filePath(QStringLiteral("parked")); }
};

/// The registered site of `folder`.
kiv::Site siteAt(const kiv::SiteManager &manager, const QString &folder)
{
    for (const kiv::Site &site : manager.sites()) {
        if (site.path == folder) {
            return site;
        }
    }
    throw std::runtime_error("the changed site is not registered");
}

Registry &registry(int count)
{
    static Registry thousand(1'000);
    static Registry nineThousand(9'000);
    return count == 1'000 ? thousand : nineThousand;
}

void loadRegistry(benchmark::State &state)
{
    Registry &fixture = registry(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kiv::SiteManager manager(fixture.context());
        if (manager.sites().size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("the registry did not load");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * fixture.bytes.size());
}

void saveRegistry(benchmark::State &state)
{
    Registry &fixture = registry(static_cast<int>(state.range(0)));
    kiv::SiteManager manager(fixture.context());
    manager.stopWatchingParkedFolders();
    const kiv::Site first = manager.sites().front();
    for (auto _ : state) {
        manager.toggleFavorite(first); // one change, the whole file written and flushed
    }
    state.SetBytesProcessed(state.iterations() * fixture.bytes.size());
}

/// Times every event the main thread handles, keeping the longest, as a window's event loop
/// would be held by it.
class TimedApplication : public QCoreApplication
{
public:
    using QCoreApplication::QCoreApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth++ > 0) {
            const bool handled = QCoreApplication::notify(receiver, event);
            --m_depth;
            return handled;
        }
        const auto started = std::chrono::steady_clock::now();
        const bool handled = QCoreApplication::notify(receiver, event);
        longestStep = std::max(longestStep, std::chrono::steady_clock::now() - started);
        --m_depth;
        return handled;
    }

    std::chrono::steady_clock::duration longestStep{};

private:
    int m_depth = 0;
};

/// An edit of one site (its name, alternating between two), as the site settings save it.
kiv::Site renamed(const kiv::SiteManager &manager, const kiv::Site &site)
{
    kiv::Site edited = site;
    const bool first = manager.sites().front().name == site.name;
    edited.name = first ? site.name + QStringLiteral(" 2") : site.name;
    return edited;
}

/// A change made by `change` with its save written in the background: each iteration's time is
/// the longest main-thread step it took (the change and its copy for the writer, or any event
/// handled until it is durable, the report among them); `durable_ms` is the whole wait. `restore`
/// (untimed) undoes a change that cannot simply be made again.
template <typename Change, typename Restore>
void timeBackgroundChange(benchmark::State &state, Change change, Restore restore)
{
    auto *application = static_cast<TimedApplication *>(QCoreApplication::instance());
    Registry &fixture = registry(static_cast<int>(state.range(0)));
    kiv::SiteManager manager(fixture.context());
    manager.stopWatchingParkedFolders();
    const kiv::Site first = manager.sites().front();
    std::chrono::steady_clock::duration durable{};
    for (auto _ : state) {
        try {
            application->longestStep = {};
            const auto started = std::chrono::steady_clock::now();
            QCoro::Task<> changing = change(manager, first);
            const auto changed = std::chrono::steady_clock::now();
            kiv::syncWait(std::move(changing));
            durable += std::chrono::steady_clock::now() - started;
            state.SetIterationTime(
                std::chrono::duration<double>(std::max(changed - started, application->longestStep)).count());
            restore(manager);
        } catch (const std::exception &error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    state.counters["durable_ms"] = benchmark::Counter(
        std::chrono::duration<double, std::milli>(durable).count() / static_cast<double>(state.iterations()));
}

template <typename Change> void timeBackgroundChange(benchmark::State &state, Change change)
{
    timeBackgroundChange(state, change, [](kiv::SiteManager &) {});
}

/// A synchronous change made by `change`, timed whole; `restore` runs with the clock stopped.
template <typename Change, typename Restore>
void timeChange(benchmark::State &state, Change change, Restore restore)
{
    Registry &fixture = registry(static_cast<int>(state.range(0)));
    kiv::SiteManager manager(fixture.context());
    manager.stopWatchingParkedFolders();
    for (auto _ : state) {
        try {
            change(manager);
            state.PauseTiming();
            restore(manager);
            state.ResumeTiming();
        } catch (const std::exception &error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * fixture.bytes.size());
}

QString changedFolder(benchmark::State &state)
{
    return registry(static_cast<int>(state.range(0))).changedFolder();
}

QString parkedFolder(benchmark::State &state)
{
    return registry(static_cast<int>(state.range(0))).parkedFolder();
}

/// A link awaited for no result.
QCoro::Task<> linked(QCoro::Task<kiv::Site> linking)
{
    co_await std::move(linking);
}

/// An import awaited for no result.
QCoro::Task<> imported(QCoro::Task<std::vector<kiv::Site>> importing)
{
    co_await std::move(importing);
}

/// The removal of the site pane and `kiv site remove`: the first site (later the last, as it is
/// linked again at the end) removed, then linked again with the clock stopped.
void removeRegistry(benchmark::State &state)
{
    const QString folder = changedFolder(state);
    timeChange(
        state, [&folder](kiv::SiteManager &manager) { manager.unlink(siteAt(manager, folder)); },
        [&folder](kiv::SiteManager &manager) { manager.link(folder); });
}

void removeRegistryInBackground(benchmark::State &state)
{
    const QString folder = changedFolder(state);
    timeBackgroundChange(
        state,
        [&folder](kiv::SiteManager &manager, const kiv::Site &) {
            return manager.unlinkInBackground(siteAt(manager, folder));
        },
        [&folder](kiv::SiteManager &manager) { manager.link(folder); });
}

/// Runs `body` with the changed site's folder unlinked in the registry on disk, and links it again
/// after.
template <typename Body> void withFolderUnlinked(benchmark::State &state, const QString &folder, Body body)
{
    const kiv::SiteManager::Context context = registry(static_cast<int>(state.range(0))).context();
    {
        kiv::SiteManager manager(context);
        manager.unlink(siteAt(manager, folder));
    }
    body();
    kiv::SiteManager manager(context);
    manager.link(folder);
}

/// Adding a folder as a site (`kiv link`, the app's Add Site): the folder inspected, the record
/// made and saved; the site is removed again with the clock stopped.
void linkRegistry(benchmark::State &state)
{
    const QString folder = changedFolder(state);
    withFolderUnlinked(state, folder, [&] {
        timeChange(
            state, [&folder](kiv::SiteManager &manager) { manager.link(folder); },
            [&folder](kiv::SiteManager &manager) { manager.unlink(siteAt(manager, folder)); });
    });
}

void linkRegistryInBackground(benchmark::State &state)
{
    const QString folder = changedFolder(state);
    withFolderUnlinked(state, folder, [&] {
        timeBackgroundChange(
            state,
            [&folder](kiv::SiteManager &manager, const kiv::Site &) {
                return linked(manager.linkInBackground(folder));
            },
            [&folder](kiv::SiteManager &manager) { manager.unlink(siteAt(manager, folder)); });
    });
}

/// A parked folder forgotten from the settings; parked again (and scanned) with the clock stopped.
void unparkRegistryInBackground(benchmark::State &state)
{
    const QString folder = parkedFolder(state);
    timeBackgroundChange(
        state,
        [&folder](kiv::SiteManager &manager, const kiv::Site &) {
            return manager.unparkInBackground(folder);
        },
        [&folder](kiv::SiteManager &manager) { kiv::syncWait(manager.park(folder)); });
}

/// The automatic start of a parked folder's sites switched off and on in turn, as the settings'
/// box does; switching on also lets every site of the folder be tried again.
void switchAutomaticStartInBackground(benchmark::State &state)
{
    const QString folder = QStringLiteral("/home/developer/Sites");
    timeBackgroundChange(state, [&folder](kiv::SiteManager &manager, const kiv::Site &) {
        return manager.setAutomaticallyStartsSitesInBackground(!manager.automaticallyStartsSites(folder),
                                                               folder);
    });
}

/// The same change as `saveRegistry` with its save written in the background.
void saveRegistryInBackground(benchmark::State &state)
{
    timeBackgroundChange(state, [](kiv::SiteManager &manager, const kiv::Site &site) {
        return manager.toggleFavoriteInBackground(site);
    });
}

/// An edit of the first site (`renamed`), as the site settings save it.
void editRegistryInBackground(benchmark::State &state)
{
    timeBackgroundChange(state, [](kiv::SiteManager &manager, const kiv::Site &site) {
        return manager.updateInBackground(renamed(manager, site));
    });
}

/// A favourite mark and then an edit of the same site, the second asked for while the first is
/// still being written (a user's two clicks in a row): the edit joins the next write instead of
/// waiting for the first on the main thread.
void twoChangesInARowInBackground(benchmark::State &state)
{
    timeBackgroundChange(state, [](kiv::SiteManager &manager, const kiv::Site &site) -> QCoro::Task<> {
        QCoro::Task<> marking = manager.toggleFavoriteInBackground(site);
        QCoro::Task<> editing = manager.updateInBackground(renamed(manager, site));
        co_await std::move(marking);
        co_await std::move(editing);
    });
}

/// The proxy site of Add Site's proxy tab and `kiv proxy`, removed again with the clock stopped.
void linkProxyRegistry(benchmark::State &state)
{
    timeChange(
        state,
        [](kiv::SiteManager &manager) {
            manager.linkProxy(QStringLiteral("api"), QStringLiteral("http://127.0.0.1:5173"));
        },
        [](kiv::SiteManager &manager) { manager.unlink(manager.sites().back()); });
}

void linkProxyRegistryInBackground(benchmark::State &state)
{
    timeBackgroundChange(
        state,
        [](kiv::SiteManager &manager, const kiv::Site &) {
            return linked(manager.linkProxyInBackground(QStringLiteral("api"),
                                                        QStringLiteral("http://127.0.0.1:5173")));
        },
        [](kiv::SiteManager &manager) { manager.unlink(manager.sites().back()); });
}

constexpr int importedCount = 50;

/// Another tool's sites as the migration finds them: `importedCount` folders beside the fixture's
/// sites, each with a PHP pin and an alias.
std::vector<kiv::SiteMigrationCandidate> migrationCandidates(benchmark::State &state)
{
    const Registry &fixture = registry(static_cast<int>(state.range(0)));
    std::vector<kiv::SiteMigrationCandidate> candidates;
    for (int index = 0; index < importedCount; ++index) {
        const QString folder = fixture.folder.filePath(QStringLiteral("imported/site-%1").arg(index));
        if (!QDir().mkpath(folder)) {
            throw std::runtime_error("cannot make an imported site's folder");
        }
        kiv::SiteMigrationCandidate candidate;
        candidate.name = QStringLiteral("Imported %1").arg(index);
        candidate.directory = QDir(folder).canonicalPath();
        candidate.phpVersion = QStringLiteral("8.2");
        candidate.aliases = {QStringLiteral("imported-admin-%1.test").arg(index)};
        candidates.push_back(candidate);
    }
    return candidates;
}

/// The migration's import of `importedCount` sites with their aliases, as the Migration page asks
/// for it, timed as a background change (an import that never waits is timed whole that way);
/// its sites are removed again with the clock stopped.
void importRegistry(benchmark::State &state)
{
    const std::vector<kiv::SiteMigrationCandidate> candidates = migrationCandidates(state);
    timeBackgroundChange(
        state,
        [&candidates](kiv::SiteManager &manager, const kiv::Site &) -> QCoro::Task<> {
            return imported(manager.importCandidatesWithSettings(candidates, true, false));
        },
        [&candidates](kiv::SiteManager &manager) {
            for (const kiv::SiteMigrationCandidate &candidate : candidates) {
                manager.unlink(siteAt(manager, candidate.directory));
            }
        });
}

/// The changed site with an HTTPS port of its own (the range new HTTPS ports come from is the
/// fixture's sites' at 9,000) and HTTPS off, and a pair for its names from a local authority of
/// the benchmark's own in `folder`: the certificate and the key.
std::pair<QString, QString> prepareHTTPS(kiv::SiteManager &manager, const QString &siteFolder,
                                         const QString &folder)
{
    kiv::Site site = siteAt(manager, siteFolder);
    site.httpsEnabled = false;
    site.httpsPort = 20443;
    kiv::syncWait(manager.updateInBackground(site));
    if (!QDir().mkpath(folder)) {
        throw std::runtime_error("cannot make the certificate's folder");
    }
    const QString certificate = folder + QStringLiteral("/certificate.pem");
    const QString key = folder + QStringLiteral("/key.pem");
    QProcess mkcert;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CAROOT"), folder + QStringLiteral("/authority"));
    mkcert.setProcessEnvironment(environment);
    mkcert.start(QStringLiteral("mkcert"),
                 QStringList{QStringLiteral("-cert-file"), certificate, QStringLiteral("-key-file"), key} +
                     site.hostnames());
    if (!mkcert.waitForFinished(60'000) || mkcert.exitStatus() != QProcess::NormalExit ||
        mkcert.exitCode() != 0) {
        throw std::runtime_error("mkcert could not make the site's pair");
    }
    return {certificate, key};
}

/// HTTPS turned off again with the clock stopped; the pair stays for the next round.
void disableHTTPS(kiv::SiteManager &manager, const QString &folder)
{
    kiv::Site plain = siteAt(manager, folder);
    plain.httpsEnabled = false;
    kiv::syncWait(manager.updateInBackground(plain));
}

/// The HTTPS switch of the site pane and `kiv secure` for a site with its own certificate in
/// place: the pair checked off the main thread, then the site saved with HTTPS on. Timed as a
/// background change in both builds (the old one's synchronous save is one step of it).
void enableHTTPSRegistry(benchmark::State &state)
{
    const QString folder = changedFolder(state);
    const Registry &fixture = registry(static_cast<int>(state.range(0)));
    {
        kiv::SiteManager manager(fixture.context());
        const kiv::Site site = siteAt(manager, folder);
        prepareHTTPS(manager, folder, QFileInfo(manager.certificatePath(site)).path());
    }
    timeBackgroundChange(
        state,
        [&folder](kiv::SiteManager &manager, const kiv::Site &) {
            kiv::Site request = siteAt(manager, folder);
            request.certificateSource = kiv::SiteCertificateSource::custom;
            return manager.enableHTTPS(request);
        },
        [&folder](kiv::SiteManager &manager) { disableHTTPS(manager, folder); });
}

/// The certificate sheet's import of the user's pair: checked twice off the main thread, put in
/// place, the site saved with HTTPS on; timed as `enableHTTPSRegistry` is.
void importCertificateRegistry(benchmark::State &state)
{
    const QString folder = changedFolder(state);
    const Registry &fixture = registry(static_cast<int>(state.range(0)));
    std::pair<QString, QString> pair;
    {
        kiv::SiteManager manager(fixture.context());
        pair = prepareHTTPS(manager, folder, fixture.folder.filePath(QStringLiteral("user-pair")));
    }
    timeBackgroundChange(
        state,
        [&folder, &pair](kiv::SiteManager &manager, const kiv::Site &) {
            return manager.importCertificate(siteAt(manager, folder), pair.first, pair.second);
        },
        [&folder](kiv::SiteManager &manager) { disableHTTPS(manager, folder); });
}

void parseSameBytes(benchmark::State &state)
{
    const Registry &fixture = registry(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::json::parse(fixture.bytes.constBegin(), fixture.bytes.constEnd()));
    }
    state.SetBytesProcessed(state.iterations() * fixture.bytes.size());
}

void parseSameBytesWithQt(benchmark::State &state)
{
    const Registry &fixture = registry(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(QJsonDocument::fromJson(fixture.bytes));
    }
    state.SetBytesProcessed(state.iterations() * fixture.bytes.size());
}

void pullSameBytes(benchmark::State &state)
{
    const Registry &fixture = registry(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kiv::JsonPullReader reader(fixture.bytes,
                                   QStringLiteral("The benchmark registry is not valid JSON."));
        reader.skip();
        reader.finish();
    }
    state.SetBytesProcessed(state.iterations() * fixture.bytes.size());
}

void writeSameBytes(benchmark::State &state)
{
    const Registry &fixture = registry(static_cast<int>(state.range(0)));
    const QString path = fixture.root.file(QStringLiteral("reference.json"));
    for (auto _ : state) {
        kiv::FileCommit::writeAtomically(path, fixture.bytes, 0600);
    }
    state.SetBytesProcessed(state.iterations() * fixture.bytes.size());
}

/// The step an atomic write adds after its rename: the folder flushed, so the new name survives a
/// power cut. Each round first puts the same bytes in place durably (file flushed, renamed) with
/// the clock stopped, as the write does before it.
void flushFolderAfterRename(benchmark::State &state)
{
    const Registry &fixture = registry(static_cast<int>(state.range(0)));
    const QString path = fixture.root.file(QStringLiteral("reference.json"));
    const QString temporary = fixture.root.file(QStringLiteral(".reference.json.tmp"));
    for (auto _ : state) {
        state.PauseTiming();
        QFile file(temporary);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(fixture.bytes) != fixture.bytes.size() || !file.flush() ||
            ::fsync(file.handle()) != 0) {
            state.SkipWithError("the bytes could not be written");
            return;
        }
        file.close();
        if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
            state.SkipWithError("the bytes could not be renamed");
            return;
        }
        state.ResumeTiming();
        kiv::FileCommit::flushFolder(fixture.root.path());
    }
}

BENCHMARK(loadRegistry)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(parseSameBytes)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(parseSameBytesWithQt)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pullSameBytes)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(saveRegistry)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(saveRegistryInBackground)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(editRegistryInBackground)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(twoChangesInARowInBackground)
    ->Arg(1'000)
    ->Arg(9'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
// Registered after the others: they change which site comes first.
BENCHMARK(removeRegistry)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(removeRegistryInBackground)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(linkRegistry)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(linkRegistryInBackground)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(unparkRegistryInBackground)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(switchAutomaticStartInBackground)
    ->Arg(1'000)
    ->Arg(9'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(linkProxyRegistry)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(linkProxyRegistryInBackground)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(importRegistry)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseManualTime();
// Registered last: they leave the changed site with an HTTPS port and a certificate of its own.
BENCHMARK(enableHTTPSRegistry)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(importCertificateRegistry)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(writeSameBytes)->Arg(1'000)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(flushFolderAfterRename)->Arg(9'000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    TimedApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    registry(1'000); // written once, before anything is timed
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
