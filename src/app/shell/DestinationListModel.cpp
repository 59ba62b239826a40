#include "app/shell/DestinationListModel.h"

#include <QIcon>

#include "app/model/AppSelection.h"
#include "app/support/Symbols.h"
#include "core/services/registry/ServiceManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

DestinationListModel::DestinationListModel(AppSelection *selection, SiteManager *sites,
                                           ServiceManager *services, QObject *parent)
    : QAbstractListModel(parent)
    , m_selection(selection)
{
    connect(sites, &SiteManager::changed, this, &DestinationListModel::refreshCounts);
    connect(sites, &SiteManager::runningSitesChanged, this, &DestinationListModel::refreshCounts);
    connect(services, &ServiceManager::changed, this, &DestinationListModel::refreshCounts);
    refreshCounts();
}

int DestinationListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(Destinations::all().size());
}

QVariant DestinationListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const Destination page = destination(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return Destinations::title(page);
    case Qt::DecorationRole:
        return Symbols::icon(Destinations::symbol(page));
    case Qt::ToolTipRole:
        if (const std::optional<QChar> digit = Destinations::shortcut(page)) {
            return Destinations::title(page) + QStringLiteral(" (Ctrl+") + *digit + QLatin1Char(')');
        }
        return Destinations::title(page);
    case runningCountRole:
        return runningCount(page);
    default:
        return {};
    }
}

int DestinationListModel::row(Destination destination)
{
    return static_cast<int>(destination);
}

Destination DestinationListModel::destination(int row)
{
    return Destinations::all().at(static_cast<std::size_t>(row));
}

int DestinationListModel::runningCount(Destination destination) const
{
    switch (destination) {
    case Destination::sites:
        return m_sites;
    case Destination::services:
        return m_services;
    default:
        return 0;
    }
}

void DestinationListModel::refreshCounts()
{
    const int sites = m_selection->runningSiteCount();
    const int services = m_selection->runningServiceCount();
    if (sites != m_sites) {
        m_sites = sites;
        const QModelIndex changed = index(row(Destination::sites));
        Q_EMIT dataChanged(changed, changed, {runningCountRole});
    }
    if (services != m_services) {
        m_services = services;
        const QModelIndex changed = index(row(Destination::services));
        Q_EMIT dataChanged(changed, changed, {runningCountRole});
    }
}

} // namespace kiv
