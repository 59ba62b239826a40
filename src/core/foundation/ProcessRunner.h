#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/ProcessResult.h"

namespace kiv {

/// The one way the core runs an outside program to completion: by path, never through a shell,
/// with bounded input, bounded kept output and a time limit. A run abandoned for its time limit
/// or a cancellation stops the program together with every process it started.
namespace ProcessRunner {

/// What to run. Every caller sets `timeout` and `outputLimit` deliberately.
struct Request
{
    QString executable;    ///< path of the program; not searched along PATH
    QStringList arguments; ///< passed unchanged; never put secrets here (they show in
                           ///< the process list and in error text built from output)
    std::optional<QString> directory;
    EnvironmentMap environment; ///< added to or replacing KIVPaths::processEnvironment()
    std::set<QString> removingEnvironment;
    double timeout = 0;                      ///< seconds; at least 0.05 is waited
    std::int64_t outputLimit = 0;            ///< bytes kept per stream, clamped to 1,000 ... 32,000,000
    std::optional<QByteArray> standardInput; ///< at most 8,192 bytes; none gives /dev/null
    /// A regular file the program reads as its standard input instead, of any size: opened
    /// without following a link at the last step, and refused when it is no regular file.
    /// Never together with `standardInput`.
    std::optional<QString> standardInputFile;
    /// A pipe's read end the program reads as its standard input instead, for a program fed by
    /// another one. Never together with the two above. The descriptor is closed in this process
    /// as soon as the program has started or failed to, so the pipe's writer notices when the
    /// program is gone.
    std::shared_ptr<FileDescriptor> standardInputPipe;
    /// A pipe's write end the program writes its standard output into instead of to us: that
    /// stream is then not kept (the result's is empty). Closed here like `standardInputPipe`,
    /// so the reader sees the end once the program has ended.
    std::shared_ptr<FileDescriptor> standardOutputPipe;
    /// Called on a worker thread with every chunk read from either stream, as it arrives.
    std::function<void(const QByteArray &chunk)> onOutput;
};

inline constexpr std::int64_t largestStandardInput = 8'192;
inline constexpr std::int64_t smallestOutputLimit = 1'000;
inline constexpr std::int64_t largestOutputLimit = 32'000'000;
inline constexpr double shortestTimeout = 0.05;
inline constexpr double stopGracePeriod = 2.0;

/// Runs the program and returns when it has ended on its own, whatever its exit status.
/// Throws KIVError for input over the limit or a time-out, CancellationError when `cancel`
/// fires (also when the program ended meanwhile), and the platform's error when the program
/// cannot be started. Never returns while the program still runs.
QCoro::Task<ProcessResult> run(Request request, CancellationToken cancel);

} // namespace ProcessRunner
} // namespace kiv
