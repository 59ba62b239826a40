#pragma once

#include <functional>
#include <optional>
#include <set>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/DataRoot.h"

namespace kiv {

/// The one certificate the shared gateway serves for every site name with a generated
/// certificate: `<root>/routing/certificate.pem` and `key.pem`, made by mkcert under the local
/// authority in `<root>/certificates/authority`. It is made again whenever the set of names
/// changes, and once in the life of every new object, so a restarted app never serves a
/// certificate it did not make itself. Owned and called by the routing manager on the main thread.
class GatewayCertificate
{
public:
    struct Files
    {
        QString certificate;
        QString key;
    };

    /// Finds the certificate tool; none when it is not installed.
    using ToolLookup = std::function<std::optional<QString>()>;

    /// `findTool` defaults to the "mkcert" that `KIVPaths::executable` finds.
    explicit GatewayCertificate(DataRoot root, ToolLookup findTool = {});

    Files files() const;
    /// The names the files were last made for by this object; empty until the first success.
    const std::set<QString> &certificateHosts() const { return m_certificateHosts; }

    /// Makes sure the files exist and were made for exactly `hosts` (lower-case `.test` names,
    /// never empty) and returns their paths. `isCurrent` is asked once the tool has run: when the
    /// routing run that asked has been replaced meanwhile, the new files are dropped and the call
    /// ends with CancellationError, so a late run never overwrites a newer one's certificate.
    /// The certificate and its key are put in place as a pair: a failed write leaves the old
    /// pair. Throws KIVError, the tool's or the file system's error, or CancellationError.
    QCoro::Task<Files> prepare(std::set<QString> hosts, std::function<bool()> isCurrent,
                               CancellationToken cancel);

private:
    DataRoot m_root;
    ToolLookup m_findTool;
    std::set<QString> m_certificateHosts;
};

} // namespace kiv
