#pragma once

#include <optional>
#include <set>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/model/AppModel.h"
#include "app/model/AppSiteSettings.h"
#include "core/sites/Site.h"

namespace kiv {

class SiteManager;

/// The pieces the app model's site settings and certificate operations share.
namespace SiteOperationSupport {

/// The stored record with `id`; none when the site is no longer in the registry.
std::optional<Site> storedSite(const SiteManager &sites, const QUuid &id);

/// Ends the operation as cancelled when the model is gone (the app quit while it awaited).
void requireModel(const QPointer<AppModel> &model);

/// Runs `operation` through the model's operation runner. On success records `success` in the
/// activity log (also while quitting: the change was made) and answers true; on failure shows
/// its message as the model's error and answers false. A cancellation answers false silently.
QCoro::Task<bool> runReported(QPointer<AppModel> model, QString success, AppModel::Operation operation);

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
