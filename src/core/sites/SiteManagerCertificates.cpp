// Site certificates and HTTPS: generating a pair with the local authority, importing the user's,
// choosing the HTTPS port and replacing the live pair so that a failure keeps the previous one.
#include "core/sites/SiteManager.h"

#include <QDir>
#include <QFile>
#include <QPointer>

#include "core/certificates/CertificatePairCommit.h"
#include "core/certificates/LocalCertificateAuthority.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/FolderRemoval.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/serving/SitePort.h"

namespace kiv {

namespace {

constexpr double mkcertTimeout = 120;

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

/// A staging folder below the data root's certificates, removed on every way out of its scope.
class CertificateStaging
{
public:
    CertificateStaging(const DataRoot &root, const QString &purpose)
        : m_path(KIVPaths::ensureDirectory(
              root.file(QStringLiteral("certificates/%1-%2").arg(purpose, uuidText(QUuid::createUuid())))))
    {}
    ~CertificateStaging() { removeFolderTree(m_path); }
    CertificateStaging(const CertificateStaging &) = delete;
    CertificateStaging &operator=(const CertificateStaging &) = delete;

    QString certificate() const { return m_path + QStringLiteral("/certificate.pem"); }
    QString key() const { return m_path + QStringLiteral("/key.pem"); }

private:
    QString m_path;
};

std::optional<QByteArray> readIfPresent(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

QByteArray readWhole(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw KIVError(QStringLiteral("%1 could not be read: %2").arg(path, file.errorString()));
    }
    return file.readAll();
}

/// Copies a pair into place, each file replaced in one step, on a pool thread: each write waits
/// for the disk, which the main thread must not.
QCoro::Task<> copyPairInBackground(QString certificate, QString key, QString certificateTarget,
                                   QString keyTarget)
{
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    auto work = [certificate, key, certificateTarget, keyTarget] {
        FileCommit::writeAtomically(certificateTarget, readWhole(certificate), 0644);
        // Written 0600 from the start: the key is never readable by others, not even briefly.
        FileCommit::writeAtomically(keyTarget, readWhole(key), 0600);
    };
    co_await runInBackground(std::move(work));
}

void restore(const QString &path, const std::optional<QByteArray> &previous, mode_t mode)
{
    try {
        if (previous) {
            FileCommit::writeAtomically(path, *previous, mode);
        } else {
            QFile::remove(path);
        }
    } catch (const std::exception &) {
        // Restoring is best effort; the error that made us restore is the one to report.
    }
}

} // namespace

QString SiteManager::certificatePath(const Site &site) const
{
    return m_context.root.file(QStringLiteral("certificates/%1/certificate.pem").arg(uuidText(site.id)));
}

QString SiteManager::certificateKeyPath(const Site &site) const
{
    return m_context.root.file(QStringLiteral("certificates/%1/key.pem").arg(uuidText(site.id)));
}

QCoro::Task<std::optional<SiteCertificateInfo>> SiteManager::certificateInfo(Site site,
                                                                             CancellationToken cancel)
{
    const QString certificate = certificatePath(site);
    if (!entryExists(certificate)) {
        co_return std::nullopt;
    }
    co_return co_await SiteCertificates::inspect(
        certificate, site.certificateSource == SiteCertificateSource::custom, cancel);
}

bool SiteManager::isBusy(const QUuid &site) const
{
    const auto found = m_states.find(site);
    if (found == m_states.end()) {
        return false;
    }
    const SiteState::Phase phase = found->second.phase();
    return phase == SiteState::Phase::starting || phase == SiteState::Phase::running;
}

Site SiteManager::normalizedRequest(const Site &given) const
{
    coexistenceGuard();
    Site request = SiteDiscovery::normalizedHostnames(given);
    request.responseHeaders = m_context.serving.normalizedHeaders(request.responseHeaders);
    return request;
}

void SiteManager::requireUnchanged(const Site &snapshot, const QString &message) const
{
    const Site *current = registered(snapshot.id);
    if (current == nullptr || *current != snapshot) {
        throw KIVError(message);
    }
}

QCoro::Task<> SiteManager::enableHTTPS(Site given, CancellationToken cancel)
{
    Site request = normalizedRequest(given);
    if (request.certificateSource == SiteCertificateSource::generated) {
        co_await generateCertificate(request, cancel);
        co_return;
    }
    const Site *found = registered(request.id);
    if (found == nullptr || isBusy(request.id)) {
        throw KIVError(QStringLiteral("Stop this site before enabling HTTPS."));
    }
    const Site snapshot = *found;
    co_await SiteCertificates::validate(certificatePath(request), certificateKeyPath(request),
                                        request.hostnames(), true, cancel);
    cancel.throwIfCancelled();
    requireUnchanged(snapshot,
                     QStringLiteral("This site's settings changed while validating its certificate. "
                                    "Review the current settings and try again."));
    request.httpsEnabled = true;
    assignHTTPSPort(request);
    co_await updateInBackground(request);
}

QCoro::Task<> SiteManager::trustLocalCertificates(CancellationToken cancel)
{
    coexistenceGuard();
    if (!m_context.trustAuthority) {
        throw KIVError(QStringLiteral("KIV cannot ask this system to trust its local certificates."));
    }
    co_await m_context.trustAuthority(m_context.root, std::move(cancel));
}

QCoro::Task<> SiteManager::generateCertificate(Site given, CancellationToken cancel)
{
    Site request = normalizedRequest(given);
    const Site *found = registered(request.id);
    if (found == nullptr || isBusy(request.id)) {
        throw KIVError(QStringLiteral("Stop this site before creating its certificate."));
    }
    const Site snapshot = *found;
    const std::optional<QString> mkcert = KIVPaths::executable(QStringLiteral("mkcert"));
    if (!mkcert || !KIVPaths::executable(QStringLiteral("caddy"))) {
        throw KIVError(QStringLiteral("Install Caddy and mkcert from Tools to enable local HTTPS."));
    }
    validate(request);
    const CertificateStaging staging(m_context.root, QStringLiteral("generate"));
    QStringList hosts = request.hostnames();
    hosts << request.localHost << QStringLiteral("localhost") << QStringLiteral("127.0.0.1")
          << QStringLiteral("::1");
    hosts.removeDuplicates();
    std::sort(hosts.begin(), hosts.end(),
              [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    LocalCertificateAuthority::Issue issue{*mkcert, hosts, staging.certificate(), staging.key(),
                                           mkcertTimeout};
    QPointer<SiteManager> self(this);
    const std::optional<QString> remade =
        co_await LocalCertificateAuthority::issue(m_context.root, std::move(issue), cancel);
    if (!self) {
        throw CancellationError();
    }
    if (remade) {
        Q_EMIT authorityRemade(*remade);
    }
    cancel.throwIfCancelled();
    const QString changed =
        QStringLiteral("This site's settings changed while creating its certificate. Try again.");
    requireUnchanged(snapshot, changed);
    request.httpsEnabled = true;
    request.certificateSource = SiteCertificateSource::generated;
    assignHTTPSPort(request);
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    QCoro::Task<> committing =
        commitCertificate(request, staging.certificate(), staging.key(), snapshot, changed);
    co_await std::move(committing);
}

QCoro::Task<> SiteManager::importCertificate(Site given, QString certificate, QString key,
                                             CancellationToken cancel)
{
    Site request = normalizedRequest(given);
    const Site *found = registered(request.id);
    if (found == nullptr || isBusy(request.id)) {
        throw KIVError(QStringLiteral("Stop this site before importing its certificate."));
    }
    const Site snapshot = *found;
    const CertificateStaging staging(m_context.root, QStringLiteral("import"));
    const QStringList hostnames = request.hostnames();
    co_await SiteCertificates::validate(certificate, key, hostnames, true, cancel);
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    QCoro::Task<> staged = copyPairInBackground(certificate, key, staging.certificate(), staging.key());
    co_await std::move(staged);
    // What is committed is byte for byte what passed the checks.
    co_await SiteCertificates::validate(staging.certificate(), staging.key(), hostnames, true, cancel);
    cancel.throwIfCancelled();
    const QString changed =
        QStringLiteral("This site's settings changed while importing. Review its settings and import again.");
    requireUnchanged(snapshot, changed);
    request.certificateSource = SiteCertificateSource::custom;
    request.httpsEnabled = true;
    assignHTTPSPort(request);
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    QCoro::Task<> committing =
        commitCertificate(request, staging.certificate(), staging.key(), snapshot, changed);
    co_await std::move(committing);
}

void SiteManager::assignHTTPSPort(Site &site) const
{
    // A stored port stays with the site, not even probed: bookmarks of it keep working. When
    // another program holds it, the start of the site's HTTPS proxy says so.
    if (site.httpsPort) {
        return;
    }
    std::set<std::int64_t> used;
    for (const Site &other : m_registry.sites) {
        used.insert(other.port);
        if (other.httpsPort && other.id != site.id) {
            used.insert(*other.httpsPort);
        }
    }
    for (std::int64_t port = m_context.ports.firstHTTPS; port <= m_context.ports.lastHTTPS; ++port) {
        if (!used.contains(port) && SitePort::isAvailable(port)) {
            site.httpsPort = port;
            return;
        }
    }
    throw KIVError(QStringLiteral("No free HTTPS port was found."));
}

QCoro::Task<> SiteManager::commitCertificate(Site site, QString certificate, QString key, Site snapshot,
                                             QString changedMessage)
{
    const auto requireStopped = [this, id = site.id] {
        if (isBusy(id)) {
            throw KIVError(QStringLiteral(
                "The site started while its certificate was being prepared. Stop it and try again."));
        }
    };
    requireStopped();
    validate(site);
    KIVPaths::ensureDirectory(m_context.root.file(QStringLiteral("certificates/%1").arg(uuidText(site.id))));
    // Copies: the manager may be gone when the save ends, and the pair is put back without it.
    const QString liveCertificate = certificatePath(site);
    const QString liveKey = certificateKeyPath(site);
    const std::optional<QByteArray> previousCertificate = readIfPresent(liveCertificate);
    const std::optional<QByteArray> previousKey = readIfPresent(liveKey);
    QPointer<SiteManager> self(this);
    try {
        // As a pair: a full disk or a failed write leaves the live pair as it was.
        auto committing = [certificate, key, liveCertificate, liveKey] {
            commitCertificatePair(liveCertificate, liveKey, readWhole(certificate), readWhole(key));
        };
        co_await runInBackground(std::move(committing));
        if (!self) {
            throw CancellationError();
        }
        // Checked again: the site may have started or changed while the pair was written.
        requireUnchanged(snapshot, changedMessage);
        requireStopped();
        co_await updateInBackground(std::move(site));
    } catch (...) {
        restore(liveCertificate, previousCertificate, 0644);
        restore(liveKey, previousKey, 0600);
        throw;
    }
}

void SiteManager::sweepCertificateStaging() const
{
    // Staging folders hold plain-text keys; one left by a crash is removed at the next launch.
    const QDir certificates(m_context.root.file(QStringLiteral("certificates")));
    const QStringList patterns{QStringLiteral("import-*"), QStringLiteral("generate-*"),
                               SiteCertificates::keyStagingPrefix + QLatin1Char('*')};
    for (const QString &name :
         certificates.entryList(patterns, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        removeFolderTree(certificates.filePath(name));
    }
}

} // namespace kiv
