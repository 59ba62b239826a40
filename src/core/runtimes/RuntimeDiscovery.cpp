#include "core/runtimes/RuntimeDiscovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>

#include <QFile>

#include "core/foundation/AsciiText.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/runtimes/RuntimeLaunchers.h"
#include "core/software/BunRuntimeCommand.h"

namespace kiv::RuntimeDiscovery {

namespace {

constexpr double probeTimeout = 8;
constexpr std::int64_t probeOutputLimit = 2'000'000;

QStringList entriesOf(const QString &folder)
{
    if (!entryExists(folder)) {
        return {}; // most of the places looked in are absent: no exception for those
    }
    try {
        return folderEntryNames(folder);
    } catch (const std::exception &) {
        return {}; // a missing or unreadable folder simply holds no runtime
    }
}

bool isRegularFile(const QString &path)
{
    struct stat info = {};
    return stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

/// A folder from the environment may be searched only when it is absolute and plain: a relative
/// or "."/".." entry would make the search depend on where KIV happens to run.
bool isSafeAbsoluteDirectory(const QString &path)
{
    if (!path.startsWith(u'/')) {
        return false;
    }
    for (QChar character : path) {
        if (character.category() == QChar::Other_Control) {
            return false;
        }
    }
    const QStringList components = path.split(u'/', Qt::SkipEmptyParts);
    return std::none_of(components.begin(), components.end(), [](const QString &component) {
        return component == QLatin1StringView(".") || component == QLatin1StringView("..");
    });
}

/// True when `path`, standardised or with its links resolved, lies in the data root's own
/// folders: its launchers, shims and managed runtimes are never external programs.
bool isInOwnedFolder(const QString &path, const RuntimeContext &context)
{
    QStringList prefixes;
    for (const QString &root : {standardizedPath(context.root.path()), canonicalPath(context.root.path())}) {
        for (const char *folder : {"/bin/", "/shims/", "/runtimes/"}) {
            prefixes << root + QLatin1StringView(folder);
        }
    }
    const auto inside = [&prefixes](const QString &candidate) {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&candidate](const QString &prefix) { return candidate.startsWith(prefix); });
    };
    return inside(standardizedPath(path)) || inside(canonicalPath(path));
}

/// "php8.2": two numbers after "php", nothing else.
bool isVersionedPHPName(const QString &name)
{
    if (!name.startsWith(QLatin1String("php"))) {
        return false;
    }
    const QStringView version = QStringView(name).mid(3);
    const qsizetype dot = version.indexOf(u'.');
    return dot >= 0 && isAsciiDigits(version.left(dot)) && isAsciiDigits(version.mid(dot + 1));
}

QString executableName(RuntimeFamily family)
{
    return rawValue(family);
}

/// The versioned PHP programs installed side by side ("php8.2", "php8.3"), newest first.
std::vector<Candidate> versionedPHPCandidates(const RuntimeContext &context)
{
    std::vector<Candidate> found;
    for (const QString &folder : context.versionedPHPFolders) {
        QStringList names = entriesOf(folder);
        names.removeIf([](const QString &name) { return !isVersionedPHPName(name); });
        std::sort(names.begin(), names.end(), [](const QString &first, const QString &second) {
            return compareNumericText(first, second) > 0;
        });
        for (const QString &name : names) {
            const QString path = folder + u'/' + name;
            if (KIVPaths::isExecutableFile(path)) {
                found.push_back({RuntimeFamily::php, path, QStringLiteral("System")});
            }
        }
    }
    return found;
}

struct Probe
{
    std::size_t index = 0;
    std::optional<RuntimeInstallation> installation;
    std::optional<QString> configurationError;
    std::optional<QString> verifiedBunPackageID;
};

ProcessRunner::Request probeRequest(const Candidate &candidate)
{
    ProcessRunner::Request request;
    request.executable = candidate.path;
    request.timeout = probeTimeout;
    request.outputLimit = probeOutputLimit;
    switch (candidate.family) {
    case RuntimeFamily::php:
        request.arguments = {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("echo PHP_VERSION;")};
        break;
    case RuntimeFamily::node:
        request.arguments = {QStringLiteral("--version")};
        break;
    case RuntimeFamily::bun:
        request.arguments = {QStringLiteral("--version")};
        request.environment[QStringLiteral("BUN_DISABLE_UPGRADE_CHECK")] = QStringLiteral("1");
        request.removingEnvironment = BunRuntimeCommand::probeRemovingEnvironment();
        break;
    }
    return request;
}

/// The version a probe printed, or nothing when the output is not one.
std::optional<QString> printedVersion(const QString &output)
{
    QString text = output.trimmed();
    if (text.startsWith(u'v')) {
        text.remove(0, 1);
    }
    return isValidRuntimeVersion(text) ? std::optional<QString>(text) : std::nullopt;
}

QCoro::Task<Probe> probe(Candidate candidate, std::size_t index,
                         std::shared_ptr<const RuntimeContext> context, bool prepareConfiguration,
                         CancellationToken cancel)
{
    Probe dropped{index, {}, {}, {}};
    if (cancel.isCancelled()) {
        co_return dropped;
    }
    const bool isManagedBun =
        candidate.family == RuntimeFamily::bun && candidate.source == managedRuntimeSource;
    std::optional<ManagedRuntimePackages::VerifiedBun> verifiedBun;
    if (isManagedBun) {
        // A managed Bun runs only after its files matched the signed receipt.
        try {
            // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
            auto check = [check = context->checkManagedBun, path = candidate.path,
                          root = context->root.path()] { return check(path, root); };
            verifiedBun = co_await runInBackground(std::move(check));
        } catch (const std::exception &) {
            co_return dropped;
        }
    }
    std::optional<QString> version;
    try {
        const ProcessResult result = co_await context->runProgram(probeRequest(candidate), cancel);
        result.requireSuccess();
        version = printedVersion(result.stdout);
    } catch (const std::exception &) {
        co_return dropped;
    }
    if (!version || (verifiedBun && verifiedBun->version != *version)) {
        co_return dropped;
    }
    Probe found{index,
                RuntimeInstallation::make(candidate.family, *version, candidate.path, candidate.source),
                {},
                {}};
    if (candidate.family == RuntimeFamily::php && prepareConfiguration && context->prepareConfiguration) {
        try {
            co_await context->prepareConfiguration(candidate.path, context->root.path(), cancel);
        } catch (const CancellationError &) {
            co_return dropped;
        } catch (const std::exception &error) {
            found.configurationError = QStringLiteral("Could not prepare PHP %1's private configuration: %2")
                                           .arg(*version, describeError(error));
        }
    }
    if (cancel.isCancelled()) {
        co_return dropped;
    }
    if (verifiedBun) {
        found.verifiedBunPackageID = verifiedBun->packageID;
    }
    co_return found;
}

/// The probes still to start and those finished, shared by the lanes that run them.
struct ProbeQueue
{
    std::vector<Candidate> candidates;
    std::size_t next = 0;
    std::vector<Probe> finished;
};

/// One of the parallel lanes: takes the next candidate in order until none is left or the
/// discovery is cancelled. All lanes run on the calling thread, so the queue needs no lock.
QCoro::Task<> runLane(std::shared_ptr<ProbeQueue> queue, std::shared_ptr<const RuntimeContext> context,
                      bool prepareConfiguration, CancellationToken cancel)
{
    while (!cancel.isCancelled() && queue->next < queue->candidates.size()) {
        const std::size_t index = queue->next++;
        queue->finished.push_back(
            co_await probe(queue->candidates[index], index, context, prepareConfiguration, cancel));
    }
}

} // namespace

std::vector<Candidate> candidates(const RuntimeContext &context)
{
    QStringList formulaFolders;
    for (const QString &prefix : context.homebrewPrefixes) {
        const QString opt = prefix + QStringLiteral("/opt");
        for (const QString &name : entriesOf(opt)) {
            formulaFolders << opt + u'/' + name;
        }
    }
    std::vector<Candidate> listed;
    for (RuntimeFamily family : allRuntimeFamilies) {
        const QString name = executableName(family);
        for (const QString &formula : formulaFolders) {
            const QString formulaName = lastPathComponent(formula);
            if (formulaName == name || formulaName.startsWith(name + u'@')) {
                listed.push_back(
                    {family, formula + QStringLiteral("/bin/") + name, QStringLiteral("Homebrew")});
            }
        }
        const QString managed = context.root.runtimeFamily(name);
        for (const QString &entry : entriesOf(managed)) {
            if (!entry.startsWith(u'.')) {
                listed.push_back(
                    {family, managed + u'/' + entry + QStringLiteral("/bin/") + name, managedRuntimeSource});
            }
        }
        if (family == RuntimeFamily::bun) {
            const std::vector<Candidate> external = externalBunCandidates(context);
            listed.insert(listed.end(), external.begin(), external.end());
            continue;
        }
        // The program a shell would run without KIV's launchers: with them first, the system's
        // own program would vanish from the list as soon as another one became the default.
        const std::optional<QString> found = KIVPaths::executable(name, QString(), context.environment);
        if (found && !found->contains(KIVPaths::foreignToolFolderMarker)) {
            listed.push_back({family, *found, QStringLiteral("System")});
        }
        if (family == RuntimeFamily::php) {
            const std::vector<Candidate> versioned = versionedPHPCandidates(context);
            listed.insert(listed.end(), versioned.begin(), versioned.end());
        }
    }
    return listed;
}

std::vector<Candidate> externalBunCandidates(const RuntimeContext &context,
                                             const std::optional<QStringList> &searchDirectories)
{
    QStringList folders;
    if (searchDirectories) {
        folders = *searchDirectories;
    } else {
        const auto bunInstall = context.environment.find(QStringLiteral("BUN_INSTALL"));
        if (bunInstall != context.environment.end() && isSafeAbsoluteDirectory(bunInstall->second)) {
            folders << bunInstall->second + QStringLiteral("/bin");
        }
        folders << context.home + QStringLiteral("/.bun/bin");
        folders << context.bunFolders;
        const auto path = context.environment.find(QStringLiteral("PATH"));
        if (path != context.environment.end()) {
            folders << path->second.split(u':', Qt::SkipEmptyParts);
        }
    }
    std::vector<Candidate> found;
    std::set<QString> taken;
    for (const QString &folder : folders) {
        if (!isSafeAbsoluteDirectory(folder)) {
            continue;
        }
        const QString program = standardizedPath(folder + QStringLiteral("/bun"));
        if (isInOwnedFolder(program, context) || !KIVPaths::isIndependentExecutable(program)) {
            continue;
        }
        const QString resolved = canonicalPath(program);
        if (!isRegularFile(resolved) || !taken.insert(resolved).second) {
            continue;
        }
        found.push_back({RuntimeFamily::bun, resolved, QStringLiteral("System")});
    }
    return found;
}

std::vector<Candidate> merged(const std::vector<Candidate> &candidates, const RuntimeContext &context)
{
    const QString shims = canonicalPath(context.root.shims()) + u'/';
    const QString launchers = standardizedPath(context.root.bin());
    std::vector<Candidate> kept;
    std::set<QString> seen;
    for (Candidate candidate : candidates) {
        if (candidate.family == RuntimeFamily::bun && candidate.source != managedRuntimeSource &&
            isInOwnedFolder(candidate.path, context)) {
            continue;
        }
        const QString resolved = canonicalPath(candidate.path);
        if (!KIVPaths::isIndependentExecutable(candidate.path) || resolved.startsWith(shims)) {
            continue;
        }
        if (!seen.insert(resolved).second) {
            continue;
        }
        // Once a default exists the executable lookup finds KIV's own launcher first. It stands
        // for the program it was pointed at, recorded as the switch wrote it so that the next
        // refresh finds the same path; a launcher must never become a default itself.
        if (parentPath(standardizedPath(candidate.path)) == launchers) {
            const std::optional<QString> text = RuntimeLaunchers::linkText(candidate.path);
            candidate.path = text && text->startsWith(u'/') ? standardizedPath(*text) : resolved;
            const QString folder = parentPath(candidate.path);
            if (folder == launchers || folder == standardizedPath(context.root.shims())) {
                continue;
            }
        }
        kept.push_back(std::move(candidate));
    }
    return kept;
}

QCoro::Task<Result> discover(std::vector<Candidate> candidates, RuntimeContext context, int concurrency,
                             bool prepareConfiguration, CancellationToken cancel)
{
    auto shared = std::make_shared<const RuntimeContext>(std::move(context));
    auto queue = std::make_shared<ProbeQueue>();
    auto merge = [candidates = std::move(candidates), shared] { return merged(candidates, *shared); };
    queue->candidates = co_await runInBackground(std::move(merge));

    const std::size_t limit = static_cast<std::size_t>(std::clamp(concurrency, 1, 8));
    std::vector<QCoro::Task<>> lanes;
    for (std::size_t lane = 0; lane < std::min(limit, queue->candidates.size()); ++lane) {
        lanes.push_back(runLane(queue, shared, prepareConfiguration, cancel));
    }
    for (QCoro::Task<> &lane : lanes) {
        co_await std::move(lane);
    }

    std::stable_sort(queue->finished.begin(), queue->finished.end(),
                     [](const Probe &first, const Probe &second) { return first.index < second.index; });
    Result result;
    for (Probe &probe : queue->finished) {
        if (probe.configurationError) {
            result.configurationErrors << *probe.configurationError;
        }
        if (probe.installation) {
            if (probe.verifiedBunPackageID) {
                result.verifiedBunPackages[probe.installation->executablePath] = *probe.verifiedBunPackageID;
            }
            result.installations.push_back(std::move(*probe.installation));
        }
    }
    co_return result;
}

} // namespace kiv::RuntimeDiscovery
