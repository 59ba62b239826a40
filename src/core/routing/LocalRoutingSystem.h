#pragma once

#include <optional>

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace kiv {

/// Side-effect-free inspections of what local `.test` domains need on this machine: whether
/// systemd-resolved runs, the resolver record (the routing helper's own record of its `.test`
/// route, or another tool's localhost resolver in its place), and whether other programs already
/// hold the loopback web and DNS ports. Nothing here writes a file or changes the system; only
/// the routing helper writes the record, while it routes `.test` names through resolved. The
/// synchronous operations may block for up to about 200 ms and may run on any thread.
namespace LocalRoutingSystem {

/// The helper's record of its `.test` route: a resolver file in the classic form.
inline const QString resolverPath = QStringLiteral("/var/lib/kiv-routing/test");
/// The helper's own record, byte for byte.
inline const QString resolverContents = QStringLiteral("# Marlo local routing v1\n"
                                                       "nameserver 127.0.0.1\n");
/// systemd-resolved's own socket, which accepts connections exactly while resolved runs.
inline const QString resolverServicePath = QStringLiteral("/run/systemd/resolve/io.systemd.Resolve");

/// The privileged ports the helper relays, probed on 127.0.0.1. Tests pass ports of their own.
struct ProbedPorts
{
    quint16 http = 80;
    quint16 https = 443;
    quint16 dns = 53;
};

/// The state one inspection found; may be passed between threads.
struct Snapshot
{
    bool ownsResolver = false;       ///< the protected record holds exactly `resolverContents`
    bool recognizesResolver = false; ///< the protected record is another tool's plain localhost resolver
    bool resolverExists = false;     ///< anything at the path, a link or folder included
    QStringList occupiedPorts;       ///< "80/TCP", "443/TCP", "53/TCP", then "53/UDP"; empty when not probed
    bool resolverServiceRunning = true; ///< systemd-resolved runs, so the helper can route `.test` names

    /// What stands in the way of registering the helper; empty when nothing does.
    QStringList issues(bool replacingRecognizedResolver) const;
    /// The one notice the local-domains page shows, or none.
    std::optional<QString> notice(bool helperEnabled) const;

    friend bool operator==(const Snapshot &, const Snapshot &) = default;
};

/// The record's text, but only from a regular, root-owned file that neither group nor others
/// may write, of at most 4096 bytes and valid UTF-8 (a byte-order mark stays in the text); none
/// otherwise. `owner` is 0 except in tests.
std::optional<QString> protectedResolver(const QString &path = resolverPath, uid_t owner = 0);
/// Whether `text` is another tool's plain localhost resolver: its only line with words (comments
/// after "#" dropped, words split at Unicode white space) is "nameserver 127.0.0.1". The helper
/// applies the same rule before it takes such a file over (a shared table of cases checks both
/// sides). The helper's own text is not foreign.
bool recognizesResolver(const std::optional<QString> &text);

bool ownsResolver(const QString &path = resolverPath, uid_t owner = 0);
bool recognizesExistingResolver(const QString &path = resolverPath, uid_t owner = 0);

/// The labels of the ports found in use.
QStringList occupiedPorts(const ProbedPorts &ports = {});
/// True unless a query to the UDP port is refused outright; silence counts as in use.
bool udpPortIsOccupied(quint16 port);
/// Whether something accepts connections on the local socket `path` (resolved's, normally).
bool resolverServiceRuns(const QString &path = resolverServicePath);

/// Builds a snapshot on the calling thread; the ports are probed only when the helper is not
/// enabled (then it holds them itself). `resolverService`: the socket of systemd-resolved.
Snapshot inspect(bool helperEnabled, const QString &path = resolverPath, uid_t owner = 0,
                 const ProbedPorts &ports = {}, const QString &resolverService = resolverServicePath);
/// `inspect` on a pool thread, awaited.
QCoro::Task<Snapshot> snapshot(bool helperEnabled, QString path = resolverPath, uid_t owner = 0,
                               ProbedPorts ports = {}, QString resolverService = resolverServicePath);
/// The issues of a fresh inspection.
QStringList preflight(bool helperEnabled, bool replacingRecognizedResolver);

inline const QString resolverServiceNotice = QStringLiteral("systemd-resolved is not running.");
inline const QString repairNotice = QStringLiteral("KIV’s local-domain helper needs repair.");
inline const QString startingNotice = QStringLiteral("KIV’s local-domain helper is starting…");

} // namespace LocalRoutingSystem
} // namespace kiv
