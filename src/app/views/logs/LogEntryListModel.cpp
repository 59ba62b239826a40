#include "app/views/logs/LogEntryListModel.h"

#include <algorithm>
#include <set>

#include <QIcon>

#include "app/support/Symbols.h"

namespace kiv {

namespace {

bool isErrorLevel(const QString &level)
{
    return level == QLatin1String("ERROR") || level == QLatin1String("CRITICAL") ||
           level == QLatin1String("ALERT") || level == QLatin1String("EMERGENCY");
}

} // namespace

LogEntryListModel::LogEntryListModel(QObject *parent)
    : QAbstractListModel(parent)
{}

int LogEntryListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_entries.size());
}

QVariant LogEntryListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const InspectorLogEntry &entry = m_entries[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        // The level reads as a second line under the headline.
        return entry.headline + QLatin1Char('\n') + entry.level;
    case Qt::DecorationRole:
        return Symbols::icon(isErrorLevel(entry.level) ? QStringLiteral("exclamationmark.circle")
                                                       : QStringLiteral("text.alignleft"));
    case Qt::AccessibleTextRole:
        return entry.level + QStringLiteral(": ") + entry.headline;
    case headlineRole:
        return entry.headline;
    case levelRole:
        return entry.level;
    case idRole:
        return QVariant::fromValue(entry.id);
    case isErrorRole:
        return isErrorLevel(entry.level);
    default:
        return {};
    }
}

void LogEntryListModel::setEntries(std::vector<InspectorLogEntry> entries)
{
    beginResetModel();
    m_entries = std::move(entries);
    endResetModel();
}

std::optional<int> LogEntryListModel::row(std::int64_t id) const
{
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [id](const InspectorLogEntry &entry) { return entry.id == id; });
    if (found == m_entries.end()) {
        return std::nullopt;
    }
    return static_cast<int>(found - m_entries.begin());
}

std::vector<InspectorLogEntry> LogEntryListModel::filtered(const std::vector<InspectorLogEntry> &entries,
                                                           const QString &level, const QString &search,
                                                           const CancellationToken &cancel)
{
    std::vector<InspectorLogEntry> kept;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        cancel.throwIfCancelled();
        if ((level == allLevels || entry->level == level) &&
            (search.isEmpty() || entry->text.contains(search, Qt::CaseInsensitive))) {
            kept.push_back(*entry);
        }
    }
    return kept;
}

QStringList LogEntryListModel::levels(const std::vector<InspectorLogEntry> &entries)
{
    std::set<QString> distinct;
    for (const InspectorLogEntry &entry : entries) {
        distinct.insert(entry.level);
    }
    QStringList list{allLevels};
    for (const QString &level : distinct) {
        list << level;
    }
    return list;
}

} // namespace kiv
