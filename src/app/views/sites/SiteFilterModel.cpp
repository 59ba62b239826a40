#include "app/views/sites/SiteFilterModel.h"

#include "app/views/sites/SiteListModel.h"

namespace kiv {

SiteFilterModel::SiteFilterModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    setRecursiveFilteringEnabled(true);
}

void SiteFilterModel::setSearchText(const QString &text)
{
    const QString search = text.trimmed();
    if (search == m_search) {
        return;
    }
    m_search = search;
    // One layout change rather than a removal or insertion per run of rows: a search that
    // narrows 1,000 sites to a few would otherwise have the tree lay itself out hundreds of times.
    invalidate();
}

bool SiteFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    if (m_search.isEmpty()) {
        return true;
    }
    const QModelIndex row = sourceModel()->index(sourceRow, 0, sourceParent);
    if (row.data(SiteListModel::isGroupRole).toBool()) {
        // Kept through its matching sites.
        return false;
    }
    for (const int role : {int(Qt::DisplayRole), int(SiteListModel::addressRole),
                           int(SiteListModel::kindLabelRole), int(SiteListModel::groupRole)}) {
        if (row.data(role).toString().contains(m_search, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

} // namespace kiv
