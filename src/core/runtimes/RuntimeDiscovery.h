#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/runtimes/RuntimeContext.h"
#include "core/software/RuntimeInstallation.h"

namespace kiv {

/// Finds the PHP, Node.js and Bun programs on the machine and runs each once to learn its
/// version. Listing runs nothing; probing merges the candidates that are the same program first
/// and then runs the rest in parallel, a bounded number at a time. No state.
namespace RuntimeDiscovery {

/// One executable to probe, with the source word its installation will carry.
struct Candidate
{
    RuntimeFamily family = RuntimeFamily::php;
    QString path; ///< as listed: links not resolved (except for external Bun and KIV's own launchers)
    QString source;

    friend bool operator==(const Candidate &, const Candidate &) = default;
};

struct Result
{
    std::vector<RuntimeInstallation> installations; ///< in candidate order, none marked default
    QStringList configurationErrors;                ///< PHP profiles that could not be prepared
    std::map<QString, QString> verifiedBunPackages; ///< managed Bun executable -> signed package id
};

/// The candidates of every family in the order php, node, bun; within a family the formula
/// folders, then the managed folders under the data root, then what a shell would find.
/// Reads folders only; a folder that cannot be read contributes nothing. Blocking: call it off
/// the main thread.
std::vector<Candidate> candidates(const RuntimeContext &context);

/// The Bun programs in `searchDirectories`, or by default in BUN_INSTALL's bin folder, ~/.bun/bin,
/// the context's fixed Bun folders and PATH, with links resolved, each program once; never one
/// of KIV's own launchers, shims or managed runtimes.
std::vector<Candidate>
externalBunCandidates(const RuntimeContext &context,
                      const std::optional<QStringList> &searchDirectories = std::nullopt);

/// Drops candidates that must never run (KIV's shims, another tool's programs), replaces one of
/// KIV's own launchers by the program it points at, and keeps the first candidate of each
/// resolved program. Blocking (resolves links).
std::vector<Candidate> merged(const std::vector<Candidate> &candidates, const RuntimeContext &context);

/// Probes the merged candidates, at most `concurrency` (clamped to 1 ... 8) at a time, starting
/// them in order. Never throws: a candidate that cannot be probed is left out. A cancellation
/// starts no further probe, and the result holds what finished before it.
QCoro::Task<Result> discover(std::vector<Candidate> candidates, RuntimeContext context, int concurrency,
                             bool prepareConfiguration, CancellationToken cancel);

} // namespace RuntimeDiscovery
} // namespace kiv
