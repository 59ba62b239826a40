#pragma once

#include <optional>
#include <vector>

#include <QAbstractItemModel>
#include <QHash>
#include <QUuid>

namespace kiv {

class SiteManager;
struct Site;

/// Every site of the site manager as a two-level list: the sites without a group first, then one
/// row per group (by name) holding its sites, each level in registry order. A change of a site's
/// state or fields arrives as a change of its row, a site coming or going as a row inserted or
/// removed; groups coming or going reset the list.
class SiteListModel final : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Role
    {
        siteIDRole = Qt::UserRole + 1,
        isGroupRole,
        kindLabelRole,
        stateLabelRole,
        isRunningRole,
        addressRole,
        isFavoriteRole,
        failureRole,
        groupRole,
    };

    /// `sites` is not owned and outlives the model.
    explicit SiteListModel(SiteManager *sites, QObject *parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    /// Whether the site at `index` holds `search` in its name, address, kind or group, letter
    /// case ignored; never a group row. One lookup of the site instead of one per role and
    /// row, for a search over thousands of them.
    bool siteMatches(const QModelIndex &index, const QString &search) const;

    /// The row of the site, or an invalid index.
    QModelIndex indexOf(const QUuid &site) const;
    /// The site of a row; none for a group row.
    std::optional<Site> site(const QModelIndex &index) const;

private:
    struct Group
    {
        QString name;
        std::vector<QUuid> sites;
        friend bool operator==(const Group &, const Group &) = default;
    };
    void follow();
    /// Turns `shown` into `wanted` by row removals and insertions under `parent`.
    void applyRows(std::vector<QUuid> &shown, const std::vector<QUuid> &wanted, const QModelIndex &parent);
    /// Ungrouped sites, then groups, as they are now in the manager.
    std::pair<std::vector<QUuid>, std::vector<Group>> layout() const;
    const Site *find(const QUuid &id) const;
    std::optional<QUuid> siteAt(const QModelIndex &index) const;

    SiteManager *m_sites = nullptr;
    /// Where each site was in the manager's list when last looked up: a search and a filter ask
    /// for every row's data, and a search of the list per question grows with its square.
    mutable QHash<QUuid, std::size_t> m_positions;
    std::vector<QUuid> m_ungrouped;
    std::vector<Group> m_groups;
};

} // namespace kiv
