#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QAbstractItemModel>
#include <QHash>
#include <QUuid>

#include "app/support/Ref.h"
#include "core/sites/Site.h"

namespace kiv {

class SiteManager;

/// Every site of the site manager as a two-level list: the sites without a group first, then one
/// row per group (by name) holding its sites, each level in registry order. A change of what a
/// site's row shows arrives as a change of that row alone, a site coming or going as a row
/// inserted or removed; groups coming or going reset the list.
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
    explicit SiteListModel(SiteManager &sites, QObject *parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    /// Site rows never hold rows, which spares a tree asking each of them for children.
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    /// Whether the site at `index` holds `search` in its name, address, kind or group, letter
    /// case ignored; never a group row. One lookup of the site instead of one per role and
    /// row, for a search over thousands of them.
    bool siteMatches(const QModelIndex &index, const QString &search) const;

    /// The site of a row without looking it up; none for a group row.
    std::optional<QUuid> siteID(const QModelIndex &index) const;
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
    /// A fingerprint of what a site's row shows (name, group, address, state, kind, favourite mark),
    /// to tell the rows a change of the manager touched from the rest. A fingerprint, not a copy:
    /// it is kept for every site, and two different looks of a row sharing one of 2^64 values
    /// would only leave that row to its next repaint.
    std::size_t shown(const Site &site) const;
    /// What every site shows now, for a list laid out afresh.
    void recordShown();
    void follow();
    /// Announces the rows under `parent` whose shown data changed, a run of rows at a time, and
    /// records what each row of `ids` shows now.
    void announceChanges(const std::vector<QUuid> &ids, const QModelIndex &parent);
    /// Forgets the sites that are no longer in the manager.
    void forgetUnlinked();
    /// Turns `shown` into `wanted` by row removals and insertions under `parent`.
    void applyRows(std::vector<QUuid> &shown, const std::vector<QUuid> &wanted, const QModelIndex &parent);
    /// Ungrouped sites, then groups, as they are now in the manager.
    std::pair<std::vector<QUuid>, std::vector<Group>> layout() const;
    const Site *find(const QUuid &id) const;
    /// The site's local address, made again only when the fields it is made of changed: a search
    /// asks for the address of every site on each key, and making one checks it as a URL.
    const QString &address(const Site &site) const;

    /// What the list keeps of one site, in one table: it is kept for every site, so its fields are
    /// laid out without padding between them.
    struct Known
    {
        /// The site's address text and the fields it was made of.
        QString addressHost;
        QString addressText;
        std::int64_t addressPort = 0;
        std::int64_t addressHttpsPort = 0;
        /// `shown(site)` when the row was last announced.
        std::size_t shown = 0;
        /// Where the site was in the manager's list when last looked up: a search and a filter
        /// ask for every row's data, and a search of the list per question grows with its square.
        std::uint32_t position = 0;
        bool addressHasHttpsPort = false;
        bool addressHttps = false;
        /// `shown` holds what the row showed when last announced.
        bool recorded = false;
    };

    Ref<SiteManager> m_sites;
    mutable QHash<QUuid, Known> m_known;
    std::vector<QUuid> m_ungrouped;
    std::vector<Group> m_groups;
};

} // namespace kiv
