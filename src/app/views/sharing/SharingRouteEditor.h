#pragma once

#include <vector>

#include <QWidget>

#include "core/sharing/TunnelRoute.h"

class QPushButton;
class QVBoxLayout;

namespace kiv {

class SiteManager;

/// Edits a list of (site, public hostname) routes: one row per route with a site picker, the
/// hostname as typed and a remove button, then "Add Route". It neither trims nor validates: the
/// tunnel manager checks the list when it is saved or shared. Sites that must stay local are
/// listed but cannot be chosen.
class SharingRouteEditor final : public QWidget
{
    Q_OBJECT
public:
    explicit SharingRouteEditor(SiteManager *sites, QWidget *parent = nullptr);

    const std::vector<TunnelRoute> &routes() const { return m_routes; }
    void setRoutes(std::vector<TunnelRoute> routes);

Q_SIGNALS:
    void routesChanged();

private:
    void rebuild();
    QWidget *makeRow(const TunnelRoute &route);
    void addRoute();
    void removeRoute(const QUuid &id);
    TunnelRoute *route(const QUuid &id);

    SiteManager *m_sites = nullptr; // not owned
    std::vector<TunnelRoute> m_routes;
    QVBoxLayout *m_rows = nullptr;
    QPushButton *m_add = nullptr;
};

} // namespace kiv
