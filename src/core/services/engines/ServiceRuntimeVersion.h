#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/software/ServiceKind.h"

namespace kiv {

class RunCompletion;

/// The engine version a server program is, from a version receipt beside it or from its own
/// version option.
namespace ServiceRuntimeVersion {

/// A program file as it is now: another size, modification time or file number is another file.
struct Identity
{
    std::uint64_t bytes = 0;
    QDateTime modified;
    std::uint64_t inode = 0;

    friend bool operator==(const Identity &, const Identity &) = default;
};

/// The identity of the file at `path`, links followed; none when it cannot be read.
std::optional<Identity> identity(const QString &path);

/// The version in a program's version output for `kind`; none when there is none.
std::optional<QString> parse(const QString &output, ServiceKind kind);

/// Runs the program with the kind's version option ("version --no-release-check" for Mailpit)
/// and parses standard output and error, whatever the exit status. Throws the process runner's
/// errors (cannot start, time-out, cancellation).
QCoro::Task<std::optional<QString>> probe(ServiceKind kind, QString executable, double timeout);

/// The version a "marlo-runtime.json" receipt in the program's folder or its parent states for
/// exactly this file; none when no receipt matches.
std::optional<QString> receiptVersion(ServiceKind kind, const QString &resolvedExecutable,
                                      const Identity &identity);

} // namespace ServiceRuntimeVersion

/// Shares one version probe among everyone asking about the same unchanged program, and
/// remembers the answer (also "none") until the file changes. Main thread only.
class ServiceRuntimeVersionCache
{
public:
    ServiceRuntimeVersionCache();
    ~ServiceRuntimeVersionCache();

    /// The version of the program at `executable` (links resolved); none when it cannot be
    /// read or tells none. Never throws.
    QCoro::Task<std::optional<QString>> version(ServiceKind kind, QString executable);

    /// How many probes have been started, for tests of the sharing.
    int probesStarted() const { return m_probesStarted; }

private:
    struct Entry;
    using Key = std::tuple<ServiceKind, QString, std::uint64_t, qint64, std::uint64_t>;

    QCoro::Task<> fill(std::shared_ptr<Entry> entry, ServiceKind kind, QString executable,
                       ServiceRuntimeVersion::Identity identity);

    std::map<Key, std::shared_ptr<Entry>> m_entries;
    int m_probesStarted = 0;
};

} // namespace kiv
