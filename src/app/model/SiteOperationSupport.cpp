#include "app/model/SiteOperationSupport.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include <QFile>

#include "app/model/OperationRunner.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/SystemError.h"
#include "core/sites/SiteManager.h"

namespace kiv::SiteOperationSupport {

namespace {

constexpr mode_t certificateMode = 0644;
constexpr mode_t keyMode = 0600;

std::optional<QByteArray> readIfPresent(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return file.readAll();
}

void put(const QString &path, const std::optional<QByteArray> &bytes, mode_t mode)
{
    if (bytes) {
        FileCommit::writeAtomically(path, *bytes, mode);
        return;
    }
    const QByteArray encoded = QFile::encodeName(path);
    if (::unlink(encoded.constData()) != 0 && errno != ENOENT) {
        throwSystemError(errno, path);
    }
}

} // namespace

std::optional<Site> storedSite(const SiteManager &sites, const QUuid &id)
{
    const std::vector<Site> &all = sites.sites();
    const auto found =
        std::find_if(all.begin(), all.end(), [&id](const Site &site) { return site.id == id; });
    if (found == all.end()) {
        return std::nullopt;
    }
    return *found;
}

SiteSteps::SiteSteps(OperationRunner &runner, SiteManager &sites, AppSiteSettings::StartSite startSite,
                     RunStep installWebTools)
    : m_runner(&runner)
    , m_sites(sites)
    , m_startSite(std::move(startSite))
    , m_installWebTools(std::move(installWebTools))
{}

void SiteSteps::require() const
{
    if (isGone()) {
        throw CancellationError();
    }
}

QCoro::Task<> SiteSteps::startSite(Site site, CancellationToken cancel) const
{
    return m_startSite(std::move(site), std::move(cancel));
}

QCoro::Task<> SiteSteps::installWebToolsIfNeeded(CancellationToken cancel) const
{
    return m_installWebTools(std::move(cancel));
}

QCoro::Task<bool> runReported(SiteSteps steps, QString success, RunStep operation)
{
    std::exception_ptr failure;
    try {
        co_await steps.runner().runOperation(std::move(operation));
    } catch (...) {
        failure = std::current_exception();
    }
    if (steps.isGone()) {
        co_return false;
    }
    if (!failure) {
        steps.runner().record(success, false);
        co_return true;
    }
    const ErrorReply reply = errorReply(failure);
    if (reply.kind != ErrorKind::cancelled) {
        steps.runner().setError(reply.sentence);
    }
    co_return false;
}

BusySite::BusySite(AppSiteSettings *owner, std::set<QUuid> &busy, QUuid id)
    : m_owner(owner)
    , m_busy(busy)
    , m_id(std::move(id))
{
    const bool inserted = m_busy.insert(m_id).second;
    Q_ASSERT(inserted && "the caller turns a busy site away before marking it");
    Q_UNUSED(inserted);
    Q_EMIT m_owner->changed();
}

BusySite::~BusySite()
{
    if (m_owner) {
        m_busy.erase(m_id);
        Q_EMIT m_owner->changed();
    }
}

CertificatePair CertificatePair::read(const QString &certificatePath, const QString &keyPath)
{
    return CertificatePair{.certificate = readIfPresent(certificatePath), .key = readIfPresent(keyPath)};
}

void CertificatePair::write(const QString &certificatePath, const QString &keyPath) const
{
    put(certificatePath, certificate, certificateMode);
    put(keyPath, key, keyMode);
}

void CertificatePair::restore(const QString &certificatePath, const QString &keyPath) const noexcept
{
    // Each file on its own: a key that cannot be written back must not keep the certificate from it.
    try {
        put(certificatePath, certificate, certificateMode);
    } catch (...) {
    }
    try {
        put(keyPath, key, keyMode);
    } catch (...) {
    }
}

} // namespace kiv::SiteOperationSupport
