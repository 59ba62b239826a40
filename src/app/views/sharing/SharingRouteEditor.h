#pragma once

#include <vector>

#include <QWidget>

#include "app/support/Ref.h"
#include "core/sharing/TunnelRoute.h"

class QComboBox;
class QLineEdit;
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
    explicit SharingRouteEditor(SiteManager &sites, QWidget *parent = nullptr);

    const std::vector<TunnelRoute> &routes() const { return m_routes; }
    void setRoutes(std::vector<TunnelRoute> routes);

Q_SIGNALS:
    void routesChanged();

private:
    struct Row
    {
        QUuid id;
        QWidget *widget = nullptr;
        QComboBox *site = nullptr;
        QLineEdit *hostname = nullptr;
    };

    /// Brings the rows in line with the routes: rows of removed routes go, new routes get a row,
    /// and a kept row keeps its widgets, so the field being typed in keeps focus and cursor.
    void syncRows();
    /// Brings every row's site picker in line with the site list, item by item.
    void refreshSites();
    void refreshAddButton();
    Row makeRow(const TunnelRoute &route);
    void fillSitePicker(QComboBox *picker, const QUuid &selected) const;
    void addRoute();
    void removeRoute(const QUuid &id);
    TunnelRoute *route(const QUuid &id);

    Ref<SiteManager> m_sites;
    std::vector<TunnelRoute> m_routes;
    std::vector<Row> m_shownRows;
    QVBoxLayout *m_rows = nullptr;
    QPushButton *m_add = nullptr;
};

} // namespace kiv
