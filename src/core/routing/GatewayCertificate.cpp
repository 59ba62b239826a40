#include "core/routing/GatewayCertificate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <QFile>
#include <QFileInfo>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StagingFolder.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/routing/LocalCertificateAuthority.h"

namespace kiv {

namespace {

constexpr double toolTimeout = 30;
constexpr std::int64_t largestPemFile = 1'000'000;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

void renameOrThrow(const QString &from, const QString &to)
{
    if (::rename(encoded(from).constData(), encoded(to).constData()) != 0) {
        throwSystemError(errno, to);
    }
}

/// Puts a new certificate and key in place so that the gateway never finds a certificate beside
/// a key that does not belong to it: both are written completely first, the key is switched
/// with the old one kept aside, and the old key comes back when the certificate cannot follow.
void commitPair(const GatewayCertificate::Files &files, const QByteArray &certificate, const QByteArray &key)
{
    const QString nextCertificate = files.certificate + QStringLiteral(".next");
    const QString nextKey = files.key + QStringLiteral(".next");
    const QString previousKey = files.key + QStringLiteral(".previous");
    auto discard = [&] {
        ::unlink(encoded(nextCertificate).constData());
        ::unlink(encoded(nextKey).constData());
    };
    // A failed write is said for the file being replaced, never for its ".next" beside it.
    const auto writeNext = [](const QString &next, const QString &live, const QByteArray &bytes,
                              mode_t mode) {
        try {
            FileCommit::writeAtomically(next, bytes, mode);
        } catch (const std::system_error &failed) {
            FileCommit::throwSaveFailure(failed.code(), live);
        }
    };
    try {
        writeNext(nextKey, files.key, key, 0600);
        writeNext(nextCertificate, files.certificate, certificate, 0644);
        ::unlink(encoded(previousKey).constData());
        const bool hadKey = ::link(encoded(files.key).constData(), encoded(previousKey).constData()) == 0;
        renameOrThrow(nextKey, files.key);
        try {
            renameOrThrow(nextCertificate, files.certificate);
        } catch (...) {
            if (hadKey) {
                ::rename(encoded(previousKey).constData(), encoded(files.key).constData());
            } else {
                ::unlink(encoded(files.key).constData());
            }
            throw;
        }
        ::unlink(encoded(previousKey).constData());
    } catch (...) {
        discard();
        throw;
    }
}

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
    commitPair(target, BoundedFile::read(issue.certificate, largestPemFile),
               BoundedFile::read(issue.key, largestPemFile));
    m_certificateHosts = std::move(hosts);
    co_return target;
}

} // namespace kiv
