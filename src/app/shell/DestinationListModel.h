#pragma once

#include <QAbstractListModel>

#include "app/model/Destination.h"

namespace kiv {

class AppSelection;
class ServiceManager;
class SiteManager;

/// The sidebar's rows: one per page in sidebar order, with its symbol, its title and, for the
/// pages that run things, how many run now.
class DestinationListModel final : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role
    {
        /// The number of running items the page's badge shows; 0 for none.
        runningCountRole = Qt::UserRole + 1,
    };

    /// The counts come from `selection`, and are read again when the sites or services change.
    DestinationListModel(AppSelection *selection, SiteManager *sites, ServiceManager *services,
                         QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    static int row(Destination destination);
    static Destination destination(int row);
    int runningCount(Destination destination) const;

private:
    void refreshCounts();

    AppSelection *m_selection = nullptr; // not owned; outlives the sidebar
    int m_sites = 0;
    int m_services = 0;
};

} // namespace kiv
