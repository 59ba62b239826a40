#pragma once

#include <functional>
#include <optional>
#include <set>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/model/AppSiteSettings.h"
#include "app/model/OperationRunner.h"
#include "app/support/Ref.h"
#include "core/foundation/StepRunner.h"
#include "core/sites/Site.h"

namespace kiv {

class SiteManager;

/// The pieces the app model's site settings and certificate operations share.
namespace SiteOperationSupport {

/// The stored record with `id`; none when the site is no longer in the registry.
std::optional<Site> storedSite(const SiteManager &sites, const QUuid &id);

/// What a site settings or certificate operation reaches: the runner, the site registry and the
/// model's site start. Copied into each operation; what it names lives as long as the runner
/// (the model owns them all), which `require` checks after each suspension.
class SiteSteps
{
public:
    SiteSteps(OperationRunner &runner, SiteManager &sites, AppSiteSettings::StartSite startSite,
              RunStep installWebTools);

    /// Whether the app quit while the operation awaited.
    bool isGone() const { return m_runner.isNull(); }
    /// Ends the operation as cancelled when the app quit while it awaited.
    void require() const;
    OperationRunner &runner() const { return *m_runner; }
    SiteManager &sites() const { return *m_sites; }
    bool isShuttingDown() const { return m_runner->isShuttingDown(); }
    QCoro::Task<> startSite(Site site, CancellationToken cancel) const;
    QCoro::Task<> installWebToolsIfNeeded(CancellationToken cancel) const;

private:
    QPointer<OperationRunner> m_runner;
    Ref<SiteManager> m_sites;
    AppSiteSettings::StartSite m_startSite;
    RunStep m_installWebTools;
};

/// Runs `operation` through the operation runner. On success records `success` in the activity
/// log (also while quitting: the change was made) and answers true; on failure shows its message
/// as the error and answers false. A cancellation answers false silently.
QCoro::Task<bool> runReported(SiteSteps steps, QString success, RunStep operation);

/// Marks a site busy for the life of the object: the pages disable its controls and a second
/// settings or certificate operation on it is turned away. Removed on every way out of the
/// operation; the owner tells of both changes through `changed()`.
class BusySite
{
public:
    /// `busy` belongs to `owner` and is touched only while the owner lives.
    BusySite(AppSiteSettings *owner, std::set<QUuid> &busy, QUuid id);
    ~BusySite();
    BusySite(const BusySite &) = delete;
    BusySite &operator=(const BusySite &) = delete;

private:
    QPointer<AppSiteSettings> m_owner;
    std::set<QUuid> &m_busy;
    QUuid m_id;
};

/// The bytes of a site's certificate and key files as they were at one moment; a file that
/// could not be read is absent.
struct CertificatePair
{
    std::optional<QByteArray> certificate;
    std::optional<QByteArray> key;

    static CertificatePair read(const QString &certificatePath, const QString &keyPath);
    bool isComplete() const { return certificate && key; }
    /// Puts the pair in place, each file replaced in one step and the key written 0600 from the
    /// start; a file absent here is removed. Throws the file system's error.
    void write(const QString &certificatePath, const QString &keyPath) const;
    /// `write`, for putting back what an operation changed: its errors are dropped, since the
    /// failure that made us restore is the one to report.
    void restore(const QString &certificatePath, const QString &keyPath) const noexcept;
};

} // namespace SiteOperationSupport
} // namespace kiv
