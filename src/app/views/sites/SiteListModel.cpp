#include "app/views/sites/SiteListModel.h"

#include <algorithm>
#include <map>

#include <QIcon>
#include <QSet>

#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "core/sites/Site.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

/// Internal identifier of a top-level row; a site row inside group N carries N + 1.
constexpr quintptr topLevel = 0;

} // namespace

SiteListModel::SiteListModel(SiteManager &sites, QObject *parent)
    : QAbstractItemModel(parent)
    , m_sites(sites)
{
    std::tie(m_ungrouped, m_groups) = layout();
    recordShown();
    connect(&sites, &SiteManager::changed, this, &SiteListModel::follow);
    connect(&sites, &SiteManager::runningSitesChanged, this, &SiteListModel::follow);
}

std::pair<std::vector<QUuid>, std::vector<SiteListModel::Group>> SiteListModel::layout() const
{
    std::vector<QUuid> ungrouped;
    std::map<QString, std::vector<QUuid>> grouped;
    for (const Site &site : m_sites->sites()) {
        const QString group = site.group.value_or(QString()).trimmed();
        if (group.isEmpty()) {
            ungrouped.push_back(site.id);
        } else {
            grouped[group].push_back(site.id);
        }
    }
    std::vector<Group> groups;
    for (auto &[name, ids] : grouped) {
        groups.push_back(Group{name, std::move(ids)});
    }
    std::sort(groups.begin(), groups.end(),
              [](const Group &a, const Group &b) { return QString::localeAwareCompare(a.name, b.name) < 0; });
    return {std::move(ungrouped), std::move(groups)};
}

void SiteListModel::follow()
{
    auto [ungrouped, groups] = layout();
    std::vector<QString> names;
    std::vector<QString> shownNames;
    for (const Group &group : groups) {
        names.push_back(group.name);
    }
    for (const Group &group : m_groups) {
        shownNames.push_back(group.name);
    }
    if (names != shownNames) {
        // Groups came or went: the tree's shape changes, so it starts over.
        beginResetModel();
        m_ungrouped = std::move(ungrouped);
        m_groups = std::move(groups);
        recordShown();
        endResetModel();
        return;
    }
    // The same groups: sites that came or went become row removals and insertions, so views keep
    // their selection and expansion.
    applyRows(m_ungrouped, ungrouped, {});
    for (std::size_t group = 0; group < m_groups.size(); ++group) {
        applyRows(m_groups[group].sites, groups[group].sites,
                  index(static_cast<int>(m_ungrouped.size() + group), 0));
    }
    // Only the rows whose shown data changed: the manager announces every change as one, and a
    // change of every row of thousands has the filter and the tree look at each of them again.
    announceChanges(m_ungrouped, {});
    for (std::size_t group = 0; group < m_groups.size(); ++group) {
        announceChanges(m_groups[group].sites, index(static_cast<int>(m_ungrouped.size() + group), 0));
    }
    forgetUnlinked();
}

void SiteListModel::recordShown()
{
    m_known.reserve(static_cast<qsizetype>(m_sites->sites().size()));
    for (const Site &site : m_sites->sites()) {
        const std::size_t now = shown(site);
        Known &known = m_known[site.id]; // taken after `shown`, which may add to the table
        known.shown = now;
        known.recorded = true;
    }
    forgetUnlinked();
}

void SiteListModel::forgetUnlinked()
{
    const std::vector<Site> &sites = m_sites->sites();
    if (m_known.size() <= static_cast<qsizetype>(sites.size())) {
        return;
    }
    QSet<QUuid> linked;
    linked.reserve(static_cast<qsizetype>(sites.size()));
    for (const Site &site : sites) {
        linked.insert(site.id);
    }
    m_known.removeIf([&linked](const auto &entry) { return !linked.contains(entry.key()); });
}

std::size_t SiteListModel::shown(const Site &site) const
{
    const SiteState state = m_sites->state(site);
    return qHashMulti(0, site.name, site.group.value_or(QString()), address(site),
                      static_cast<int>(state.phase()), state.error().value_or(QString()),
                      static_cast<int>(site.kind), site.isFavorite);
}

void SiteListModel::announceChanges(const std::vector<QUuid> &ids, const QModelIndex &parent)
{
    int firstChanged = -1;
    const auto announce = [&](int end) {
        if (firstChanged >= 0) {
            Q_EMIT dataChanged(index(firstChanged, 0, parent), index(end - 1, 0, parent));
            firstChanged = -1;
        }
    };
    for (std::size_t row = 0; row < ids.size(); ++row) {
        const Site *site = find(ids[row]);
        const std::size_t current = site ? shown(*site) : 0;
        Known &known = m_known[ids[row]]; // taken after `find` and `shown`, which may add to the table
        if (!known.recorded || known.shown != current) {
            if (firstChanged < 0) {
                firstChanged = static_cast<int>(row);
            }
        } else {
            announce(static_cast<int>(row));
        }
        known.shown = current;
        known.recorded = true;
    }
    announce(static_cast<int>(ids.size()));
}

void SiteListModel::applyRows(std::vector<QUuid> &shown, const std::vector<QUuid> &wanted,
                              const QModelIndex &parent)
{
    // Runs of rows come and go in one step each: a thousand sites arriving at once are one
    // insertion, not a thousand, for the filter and the view behind this model.
    const QSet<QUuid> kept(wanted.begin(), wanted.end());
    for (int row = static_cast<int>(shown.size()) - 1; row >= 0;) {
        if (kept.contains(shown[static_cast<std::size_t>(row)])) {
            --row;
            continue;
        }
        int first = row;
        while (first > 0 && !kept.contains(shown[static_cast<std::size_t>(first - 1)])) {
            --first;
        }
        beginRemoveRows(parent, first, row);
        shown.erase(shown.begin() + first, shown.begin() + row + 1);
        endRemoveRows();
        row = first - 1;
    }
    // The registry keeps its order, so what stayed is in order and new sites slot in between.
    const QSet<QUuid> present(shown.begin(), shown.end());
    for (std::size_t row = 0; row < wanted.size();) {
        if (row < shown.size() && shown[row] == wanted[row]) {
            ++row;
            continue;
        }
        if (present.contains(wanted[row])) {
            // An order the registry never makes; start over rather than move rows.
            beginResetModel();
            std::tie(m_ungrouped, m_groups) = layout();
            recordShown();
            endResetModel();
            return;
        }
        std::size_t end = row + 1;
        while (end < wanted.size() && !present.contains(wanted[end])) {
            ++end;
        }
        beginInsertRows(parent, static_cast<int>(row), static_cast<int>(end) - 1);
        shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(row),
                     wanted.begin() + static_cast<std::ptrdiff_t>(row),
                     wanted.begin() + static_cast<std::ptrdiff_t>(end));
        endInsertRows();
        row = end;
    }
}

QModelIndex SiteListModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0 || row >= rowCount(parent)) {
        return {};
    }
    if (!parent.isValid()) {
        return createIndex(row, column, topLevel);
    }
    const auto group = static_cast<quintptr>(parent.row()) - m_ungrouped.size();
    return createIndex(row, column, group + 1);
}

QModelIndex SiteListModel::parent(const QModelIndex &child) const
{
    if (!child.isValid() || child.internalId() == topLevel) {
        return {};
    }
    return createIndex(static_cast<int>(m_ungrouped.size() + child.internalId() - 1), 0, topLevel);
}

int SiteListModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid()) {
        return static_cast<int>(m_ungrouped.size() + m_groups.size());
    }
    if (parent.internalId() != topLevel || parent.row() < static_cast<int>(m_ungrouped.size())) {
        return 0;
    }
    return static_cast<int>(
        m_groups[static_cast<std::size_t>(parent.row()) - m_ungrouped.size()].sites.size());
}

int SiteListModel::columnCount(const QModelIndex &) const
{
    return 1;
}

std::optional<QUuid> SiteListModel::siteID(const QModelIndex &index) const
{
    if (!index.isValid()) {
        return std::nullopt;
    }
    const auto row = static_cast<std::size_t>(index.row());
    if (index.internalId() == topLevel) {
        return row < m_ungrouped.size() ? std::optional(m_ungrouped[row]) : std::nullopt;
    }
    return m_groups[index.internalId() - 1].sites.at(row);
}

const QString &SiteListModel::address(const Site &site) const
{
    Known &known = m_known[site.id];
    const bool hasHttpsPort = site.httpsPort.has_value();
    const std::int64_t httpsPort = site.httpsPort.value_or(0);
    if (known.addressText.isEmpty() || known.addressHost != site.localHost ||
        known.addressHttps != site.httpsEnabled || known.addressPort != site.port ||
        known.addressHasHttpsPort != hasHttpsPort || known.addressHttpsPort != httpsPort) {
        known.addressHost = site.localHost;
        known.addressText = site.localURL();
        known.addressPort = site.port;
        known.addressHttpsPort = httpsPort;
        known.addressHasHttpsPort = hasHttpsPort;
        known.addressHttps = site.httpsEnabled;
    }
    return known.addressText;
}

const Site *SiteListModel::find(const QUuid &id) const
{
    const std::vector<Site> &sites = m_sites->sites();
    const auto at = [&](std::size_t position) {
        return position < sites.size() && sites[position].id == id ? &sites[position] : nullptr;
    };
    if (const auto known = m_known.constFind(id); known != m_known.cend()) {
        if (const Site *site = at(known->position)) {
            return site;
        }
    }
    // The list changed since the positions were taken: take them again.
    m_known.reserve(static_cast<qsizetype>(sites.size()));
    for (std::size_t position = 0; position < sites.size(); ++position) {
        m_known[sites[position].id].position = static_cast<std::uint32_t>(position);
    }
    const auto known = m_known.constFind(id);
    return known == m_known.cend() ? nullptr : at(known->position);
}

QVariant SiteListModel::data(const QModelIndex &index, int role) const
{
    const std::optional<QUuid> id = siteID(index);
    if (!id) {
        if (!index.isValid()) {
            return {};
        }
        const Group &group = m_groups[static_cast<std::size_t>(index.row()) - m_ungrouped.size()];
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
        case groupRole:
            return group.name;
        case Qt::DecorationRole:
            return Symbols::icon(QStringLiteral("folder"));
        case isGroupRole:
            return true;
        default:
            return {};
        }
    }
    if (role == isGroupRole) {
        return false;
    }
    const Site *site = find(*id);
    if (site == nullptr) {
        return {};
    }
    // The state is looked up only for the roles that show it: a view asks every row's other
    // roles far more often.
    const auto state = [this, site] { return m_sites->state(*site); };
    switch (role) {
    case Qt::DisplayRole:
        return site->name;
    case Qt::AccessibleTextRole:
        return site->name + QStringLiteral(", ") + state().label();
    case Qt::DecorationRole:
        return Symbols::icon(symbol(site->kind));
    case Qt::ToolTipRole:
        return plainToolTip(state().error().value_or(address(*site)));
    case siteIDRole:
        return site->id;
    case kindLabelRole:
        return label(site->kind);
    case stateLabelRole:
        return state().label();
    case isRunningRole:
        return state().isRunning();
    case addressRole:
        return address(*site);
    case isFavoriteRole:
        return site->isFavorite;
    case failureRole:
        return state().error().value_or(QString());
    case groupRole:
        return site->group.value_or(QString());
    default:
        return {};
    }
}

Qt::ItemFlags SiteListModel::flags(const QModelIndex &index) const
{
    const Qt::ItemFlags flags = QAbstractItemModel::flags(index);
    return index.isValid() && siteID(index) ? flags | Qt::ItemNeverHasChildren : flags;
}

bool SiteListModel::siteMatches(const QModelIndex &index, const QString &search) const
{
    const std::optional<QUuid> id = siteID(index);
    const Site *site = id ? find(*id) : nullptr;
    if (site == nullptr) {
        return false;
    }
    const auto holds = [&search](const QString &text) { return text.contains(search, Qt::CaseInsensitive); };
    return holds(site->name) || holds(label(site->kind)) || holds(site->group.value_or(QString())) ||
           holds(address(*site));
}

QModelIndex SiteListModel::indexOf(const QUuid &site) const
{
    for (std::size_t row = 0; row < m_ungrouped.size(); ++row) {
        if (m_ungrouped[row] == site) {
            return index(static_cast<int>(row), 0);
        }
    }
    for (std::size_t group = 0; group < m_groups.size(); ++group) {
        const std::vector<QUuid> &ids = m_groups[group].sites;
        const auto found = std::find(ids.begin(), ids.end(), site);
        if (found != ids.end()) {
            return index(static_cast<int>(found - ids.begin()), 0,
                         index(static_cast<int>(m_ungrouped.size() + group), 0));
        }
    }
    return {};
}

std::optional<Site> SiteListModel::site(const QModelIndex &index) const
{
    const std::optional<QUuid> id = siteID(index);
    if (!id) {
        return std::nullopt;
    }
    const Site *found = find(*id);
    return found ? std::optional(*found) : std::nullopt;
}

} // namespace kiv
