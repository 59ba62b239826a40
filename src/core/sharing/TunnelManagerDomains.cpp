// The account's authorized domain: looked up once at a time, cached per certificate, and offered
// from the cache while a new look-up runs.
#include <QFile>
#include <QPointer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/NextSignal.h"
#include "core/sharing/TunnelManager.h"

namespace kiv {

struct TunnelManager::DomainLookup
{
    QString fingerprint;
    CancellationToken cancel;
    bool done = false;
    std::optional<CloudflareDomain> domain;
    std::exception_ptr error;
};

QString TunnelManager::domainCachePath() const
{
    return cloudflareFolder() + QStringLiteral("/authorized-domain.json");
}

void TunnelManager::setAuthorizedDomains(std::vector<CloudflareDomain> domains)
{
    if (m_authorizedDomains == domains) {
        return;
    }
    m_authorizedDomains = std::move(domains);
    Q_EMIT changed();
}

void TunnelManager::publishCachedDomain()
{
    if (!entryExists(certificatePath())) {
        return; // no account connected
    }
    try {
        const CloudflareAccountCertificate certificate =
            CloudflareAccountCertificate::read(certificatePath());
        if (const std::optional<CloudflareDomain> cached =
                CloudflareDomainCache::read(domainCachePath(), certificate)) {
            m_authorizedDomains = {*cached};
        }
    } catch (...) {
    }
}

std::optional<QString> TunnelManager::currentFingerprint() const
{
    try {
        return CloudflareAccountCertificate::read(certificatePath()).fingerprint;
    } catch (...) {
        return std::nullopt;
    }
}

CloudflareAccountCertificate TunnelManager::readAccountCertificate()
{
    try {
        return CloudflareAccountCertificate::read(certificatePath());
    } catch (const CloudflareDomainError &error) {
        setAuthorizedDomains({});
        if (m_domainDiscoveryError != error.message()) {
            m_domainDiscoveryError = error.message();
            Q_EMIT changed();
        }
        throw;
    }
}

QCoro::Task<std::vector<CloudflareDomain>> TunnelManager::refreshAuthorizedDomains(CancellationToken cancel)
{
    QPointer<TunnelManager> self(this);
    const CloudflareAccountCertificate certificate = readAccountCertificate();
    if (const std::shared_ptr<DomainLookup> running = m_domainLookup) {
        if (running->fingerprint != certificate.fingerprint) {
            running->cancel.cancel();
            setAuthorizedDomains({});
            throw CancellationError();
        }
        QCoro::Task<std::vector<CloudflareDomain>> joined = joinDomainLookup(running, cancel);
        co_return co_await std::move(joined);
    }

    auto lookup = std::make_shared<DomainLookup>();
    lookup->fingerprint = certificate.fingerprint;
    const CancellationToken::Registration forward =
        cancel.onCancel([token = lookup->cancel] { token.cancel(); });
    std::vector<CloudflareDomain> cached;
    if (const std::optional<CloudflareDomain> found =
            CloudflareDomainCache::read(domainCachePath(), certificate)) {
        cached.push_back(*found);
    }
    setAuthorizedDomains(cached);
    m_isLoadingDomains = true;
    m_domainDiscoveryError.reset();
    m_domainLookup = lookup;
    Q_EMIT changed();

    const auto finish = [self, lookup] {
        lookup->done = true;
        if (!self) {
            return;
        }
        if (self->m_domainLookup == lookup) {
            self->m_domainLookup.reset();
        }
        self->m_isLoadingDomains = false;
        Q_EMIT self->changed();
        Q_EMIT self->domainLookupEnded();
    };
    std::exception_ptr failure;
    std::optional<CloudflareDomain> found;
    try {
        found = co_await m_domainDiscovery.domain(certificate, lookup->cancel);
        if (!self || cancel.isCancelled() || lookup->cancel.isCancelled()) {
            throw CancellationError();
        }
        if (currentFingerprint() != lookup->fingerprint) {
            setAuthorizedDomains({});
            QFile::remove(domainCachePath());
            throw CancellationError();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        lookup->domain = found;
        std::vector<CloudflareDomain> published{*found};
        setAuthorizedDomains(published);
        CloudflareDomainCache::write(domainCachePath(), lookup->fingerprint, *found);
        finish();
        co_return published;
    }
    lookup->error = failure;
    if (self) {
        recordDomainLookupFailure(*lookup, failure);
    }
    finish();
    std::rethrow_exception(failure);
}

QCoro::Task<std::vector<CloudflareDomain>>
TunnelManager::joinDomainLookup(std::shared_ptr<DomainLookup> running, CancellationToken cancel)
{
    QPointer<TunnelManager> self(this);
    while (self && !running->done) {
        co_await NextSignal(this, &TunnelManager::domainLookupEnded);
    }
    if (running->error) {
        std::rethrow_exception(running->error);
    }
    if (!self || cancel.isCancelled()) {
        throw CancellationError();
    }
    if (currentFingerprint() != running->fingerprint) {
        setAuthorizedDomains({});
        throw CancellationError();
    }
    co_return std::vector<CloudflareDomain>{*running->domain};
}

void TunnelManager::recordDomainLookupFailure(const DomainLookup &lookup, const std::exception_ptr &failure)
{
    bool isAuthorization = false;
    bool isCancellation = false;
    std::optional<QString> message;
    try {
        std::rethrow_exception(failure);
    } catch (const CloudflareDomainError &error) {
        isAuthorization = error.which() == CloudflareDomainError::Case::authorization;
        message = error.message();
    } catch (const CancellationError &) {
        isCancellation = true;
    } catch (const std::exception &error) {
        message = QString::fromUtf8(error.what());
    }
    if (isAuthorization || currentFingerprint() != lookup.fingerprint) {
        setAuthorizedDomains({});
        QFile::remove(domainCachePath());
    }
    if (!isCancellation && message) {
        m_domainDiscoveryError = message;
    }
}

} // namespace kiv
