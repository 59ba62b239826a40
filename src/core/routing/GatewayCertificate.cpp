#include "core/routing/GatewayCertificate.h"

#include <QFileInfo>

#include "core/certificates/CertificatePairCommit.h"
#include "core/certificates/LocalCertificateAuthority.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/WorkspaceCoexistence.h"

namespace kiv {

namespace {

constexpr double toolTimeout = 30;
constexpr std::int64_t largestPemFile = 1'000'000;

} // namespace

GatewayCertificate::GatewayCertificate(DataRoot root, ToolLookup findTool)
    : m_root(std::move(root))
    , m_findTool(std::move(findTool))
{
    if (!m_findTool) {
        m_findTool = [] { return KIVPaths::executable(QStringLiteral("mkcert")); };
    }
}

GatewayCertificate::Files GatewayCertificate::files() const
{
    return Files{m_root.routing() + QStringLiteral("/certificate.pem"),
                 m_root.routing() + QStringLiteral("/key.pem")};
}

QCoro::Task<GatewayCertificate::Files> GatewayCertificate::prepare(std::set<QString> hosts,
                                                                   std::function<bool()> isCurrent,
                                                                   CancellationToken cancel)
{
    const Files target = files();
    if (hosts == m_certificateHosts && QFileInfo::exists(target.certificate)) {
        co_return target;
    }
    const std::optional<QString> tool = m_findTool();
    if (!tool) {
        throw KIVError(QStringLiteral("Install mkcert in Settings to enable HTTPS routing."));
    }
    const StagingFolder staging(KIVPaths::ensureDirectory(m_root.routing()), QStringLiteral("certificate-"));
    LocalCertificateAuthority::Issue issue;
    issue.tool = *tool;
    issue.certificate = staging.filePath(QStringLiteral("certificate.pem"));
    issue.key = staging.filePath(QStringLiteral("key.pem"));
    for (const QString &host : hosts) { // a std::set is already in ascending order
        issue.hosts.append(host);
    }
    issue.timeout = toolTimeout;
    co_await LocalCertificateAuthority::issue(m_root, issue, cancel);

    WorkspaceCoexistence::require(m_root.path());
    cancel.throwIfCancelled();
    if (isCurrent && !isCurrent()) {
        throw CancellationError();
    }
    commitCertificatePair(target.certificate, target.key,
                          BoundedFile::read(issue.certificate, largestPemFile),
                          BoundedFile::read(issue.key, largestPemFile));
    m_certificateHosts = std::move(hosts);
    co_return target;
}

} // namespace kiv
