#include "app/views/updates/UpdateItemListModel.h"

#include <QStringList>

namespace kiv {

namespace {

constexpr std::size_t notShown = static_cast<std::size_t>(-1);

int asRow(std::size_t row)
{
    return static_cast<int>(row);
}

} // namespace

std::vector<UpdateItemListModel::Item> UpdateItemListModel::filtered(const std::vector<Item> &items,
                                                                     const QString &query)
{
    if (query.isEmpty()) {
        return items;
    }
    std::vector<Item> shown;
    for (const Item &item : items) {
        const QString texts[] = {item.title, item.subtitle, item.installedVersion,
                                 item.availableVersion.value_or(QString()), item.source.value_or(QString())};
        for (const QString &text : texts) {
            if (text.contains(query, Qt::CaseInsensitive)) {
                shown.push_back(item);
                break;
            }
        }
    }
    return shown;
}

QString UpdateItemListModel::detailLine(const Item &item)
{
    const QString first = item.id.startsWith(QLatin1String("external:"))
                              ? QStringLiteral("Manage in ") + item.title
                              : item.subtitle;
    QStringList parts;
    for (const QString &part : {first, item.source.value_or(QString())}) {
        if (!part.isEmpty()) {
            parts << part;
        }
    }
    return parts.join(QStringLiteral(" · "));
}

bool UpdateItemListModel::isManagedOutside(const Item &item)
{
    return item.id.startsWith(QLatin1String("external:")) || item.source != QStringLiteral("KIV");
}

void UpdateItemListModel::show(const std::vector<Item> &items, bool actionsEnabled)
{
    const auto position = [this](const QString &id, std::size_t from) {
        for (std::size_t row = from; row < m_items.size(); ++row) {
            if (m_items[row].id == id) {
                return row;
            }
        }
        return notShown;
    };
    // First the rows themselves: rows that are gone leave, new ones arrive in runs.
    std::size_t row = 0;
    while (row < items.size()) {
        const std::size_t found = position(items[row].id, row);
        if (found == notShown) {
            std::size_t end = row + 1;
            while (end < items.size() && position(items[end].id, row) == notShown) {
                ++end;
            }
            beginInsertRows({}, asRow(row), asRow(end) - 1);
            m_items.insert(m_items.begin() + asRow(row), items.begin() + asRow(row),
                           items.begin() + asRow(end));
            endInsertRows();
            row = end;
            continue;
        }
        if (found > row) {
            beginRemoveRows({}, asRow(row), asRow(found) - 1);
            m_items.erase(m_items.begin() + asRow(row), m_items.begin() + asRow(found));
            endRemoveRows();
        }
        ++row;
    }
    if (m_items.size() > items.size()) {
        beginRemoveRows({}, asRow(items.size()), asRow(m_items.size()) - 1);
        m_items.resize(items.size());
        endRemoveRows();
    }
    // Then what changed inside the rows that stayed, in runs of changed rows.
    const bool allChanged = actionsEnabled != m_actionsEnabled;
    m_actionsEnabled = actionsEnabled;
    int firstChanged = -1;
    for (std::size_t index = 0; index <= m_items.size(); ++index) {
        const bool changed = index < m_items.size() && (allChanged || m_items[index] != items[index]);
        if (changed) {
            m_items[index] = items[index];
            if (firstChanged < 0) {
                firstChanged = asRow(index);
            }
        } else if (firstChanged >= 0) {
            changeRows(firstChanged, asRow(index) - 1);
            firstChanged = -1;
        }
    }
}

int UpdateItemListModel::rowOf(const QString &id) const
{
    for (std::size_t row = 0; row < m_items.size(); ++row) {
        if (m_items[row].id == id) {
            return asRow(row);
        }
    }
    return -1;
}

void UpdateItemListModel::changeRows(int first, int last)
{
    Q_EMIT dataChanged(index(first), index(last));
}

int UpdateItemListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : asRow(m_items.size());
}

Qt::ItemFlags UpdateItemListModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags flags = QAbstractListModel::flags(index);
    if (index.isValid() && m_actionsEnabled && !isManagedOutside(item(index.row()))) {
        flags |= Qt::ItemIsUserCheckable;
    }
    return flags;
}

QVariant UpdateItemListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const Item &shown = item(index.row());
    const bool newBuild = shown.availableVersion && *shown.availableVersion == shown.installedVersion;
    const std::optional<QString> &detail = shown.failure    ? shown.failure
                                           : shown.progress ? shown.progress
                                                            : shown.pendingReason;
    switch (role) {
    case Qt::DisplayRole:
        return shown.title;
    case Qt::AccessibleTextRole: {
        const bool updating = shown.status == QStringLiteral("Updating…");
        QStringList parts{shown.title,
                          detailLine(shown),
                          shown.installedVersion,
                          data(index, availableAccessibleRole).toString(),
                          updating ? data(index, progressAccessibleRole).toString() : shown.status,
                          data(index, statusDetailRole).toString()};
        parts.removeAll(QString());
        return parts.join(QStringLiteral(", "));
    }
    case Qt::AccessibleDescriptionRole: {
        QStringList actions{data(index, updateAccessibleRole).toString(),
                            isManagedOutside(shown) ? QStringLiteral("Managed outside KIV")
                                                    : data(index, includeAccessibleRole).toString()};
        actions.removeAll(QString());
        return actions.join(QStringLiteral(". "));
    }
    case Qt::CheckStateRole:
        if (isManagedOutside(shown)) {
            return {};
        }
        return shown.isExcluded ? Qt::Unchecked : Qt::Checked;
    case idRole:
        return shown.id;
    case detailRole:
        return detailLine(shown);
    case installedRole:
        return shown.installedVersion;
    case availableRole:
        return !shown.availableVersion ? QString()
               : newBuild              ? QStringLiteral("New build")
                                       : *shown.availableVersion;
    case availableAccessibleRole:
        return !shown.availableVersion ? QString()
               : newBuild
                   ? QStringLiteral("New package build available")
                   : QStringLiteral("Version ") + *shown.availableVersion + QStringLiteral(" available");
    case statusRole:
        return shown.status;
    case statusDetailRole:
        return detail && *detail != shown.status ? *detail : QString();
    case failedRole:
        return shown.failure.has_value();
    case indicatorRole:
        return static_cast<int>(shown.status == QStringLiteral("Updating…") ? Indicator::progress
                                : shown.status == QStringLiteral("Queued")  ? Indicator::queued
                                : shown.failure                             ? Indicator::failure
                                                                            : Indicator::none);
    case updateLabelRole:
        return !shown.canUpdate ? QString()
               : shown.failure  ? QStringLiteral("Retry…")
                                : QStringLiteral("Update…");
    case updateAccessibleRole:
        return !shown.canUpdate
                   ? QString()
                   : (shown.failure ? QStringLiteral("Retry update for") : QStringLiteral("Update")) +
                         QLatin1Char(' ') + shown.title;
    case progressAccessibleRole:
        return QStringLiteral("Updating ") + shown.title;
    case managedOutsideRole:
        return isManagedOutside(shown);
    case includeToolTipRole:
        return isManagedOutside(shown) ? QStringLiteral("Managed outside KIV")
               : shown.isExcluded
                   ? QStringLiteral("Excluded from Update All and automatic updates. You can still update it "
                                    "individually.")
                   : QStringLiteral("Included in Update All and automatic updates");
    case includeAccessibleRole:
        return QStringLiteral("Include ") + shown.title +
               QStringLiteral(" in Update All and automatic updates");
    case actionsEnabledRole:
        return m_actionsEnabled;
    default:
        return {};
    }
}

} // namespace kiv
