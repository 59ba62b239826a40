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
    const auto *sites = qobject_cast<const SiteListModel *>(sourceModel());
    Q_ASSERT(sites && "the filter narrows the site list");
    // A group is kept through its matching sites.
    return sites->siteMatches(sites->index(sourceRow, 0, sourceParent), m_search);
}

} // namespace kiv
