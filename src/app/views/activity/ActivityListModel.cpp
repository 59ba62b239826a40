#include "app/views/activity/ActivityListModel.h"

#include <QIcon>
#include <QLocale>

#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"

namespace kiv {

ActivityListModel::ActivityListModel(AppViewState &state, QObject *parent)
    : QAbstractListModel(parent)
    , m_state(state)
{
    m_shown.assign(state.activity().begin(), state.activity().end());
    connect(&state, &AppViewState::activityChanged, this, &ActivityListModel::follow);
}

int ActivityListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_shown.size());
}

QVariant ActivityListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const ActivityItem &item = m_shown[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return item.text;
    case Qt::AccessibleTextRole:
        return (item.failed ? QStringLiteral("Failed: ") : QString()) + item.text;
    case Qt::DecorationRole:
        return item.failed ? Symbols::icon(QStringLiteral("exclamationmark.triangle.fill"))
                           : Symbols::icon(QStringLiteral("checkmark"));
    case Qt::ToolTipRole:
        return plainToolTip(QLocale().toString(item.date, QLocale::LongFormat) + QLatin1Char('\n') +
                            item.text);
    case failedRole:
        return item.failed;
    case dateRole:
        return item.date;
    default:
        return {};
    }
}

QString ActivityListModel::lineText(int row) const
{
    const QModelIndex line = index(row);
    return QLocale().toString(line.data(dateRole).toDateTime().time(), QLocale::ShortFormat) +
           QLatin1Char(' ') + line.data(Qt::DisplayRole).toString();
}

void ActivityListModel::follow()
{
    const std::deque<ActivityItem> &activity = m_state->activity();
    // New lines come in at the front; the oldest go from the back.
    std::size_t inserted = 0;
    while (inserted < activity.size() && (m_shown.empty() || activity[inserted].id != m_shown.front().id)) {
        ++inserted;
    }
    if (inserted == activity.size() && !m_shown.empty()) {
        // Nothing the view knows is left: start over.
        beginResetModel();
        m_shown.assign(activity.begin(), activity.end());
        endResetModel();
        return;
    }
    if (inserted > 0) {
        beginInsertRows({}, 0, static_cast<int>(inserted) - 1);
        m_shown.insert(m_shown.begin(), activity.begin(),
                       activity.begin() + static_cast<std::ptrdiff_t>(inserted));
        endInsertRows();
    }
    if (m_shown.size() > activity.size()) {
        beginRemoveRows({}, static_cast<int>(activity.size()), static_cast<int>(m_shown.size()) - 1);
        m_shown.erase(m_shown.begin() + static_cast<std::ptrdiff_t>(activity.size()), m_shown.end());
        endRemoveRows();
    }
}

} // namespace kiv
