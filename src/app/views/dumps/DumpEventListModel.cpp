#include "app/views/dumps/DumpEventListModel.h"

#include <algorithm>

#include "app/views/dumps/DumpEventFilter.h"

namespace kiv {

DumpEventListModel::DumpEventListModel(QObject *parent)
    : QAbstractListModel(parent)
{}

int DumpEventListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_events.size());
}

QVariant DumpEventListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const InspectorEvent &event = m_events[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return DumpEventFilter::summary(event);
    case Qt::AccessibleTextRole:
        return DumpEventFilter::shownKind(event.kind()) + QStringLiteral(": ") +
               DumpEventFilter::summary(event);
    case kindRole:
        return DumpEventFilter::shownKind(event.kind());
    case timeRole:
        return event.receivedAt().time();
    case projectRole:
        return event.payload().project.value_or(QStringLiteral("PHP"));
    case idRole:
        return event.id();
    default:
        return {};
    }
}

void DumpEventListModel::setEvents(std::vector<InspectorEvent> events)
{
    if (replaceByEdges(events)) {
        return;
    }
    beginResetModel();
    m_events = std::move(events);
    endResetModel();
}

std::optional<int> DumpEventListModel::row(const QUuid &id) const
{
    const auto found = std::find_if(m_events.begin(), m_events.end(),
                                    [&id](const InspectorEvent &event) { return event.id() == id; });
    if (found == m_events.end()) {
        return std::nullopt;
    }
    return static_cast<int>(found - m_events.begin());
}

bool DumpEventListModel::replaceByEdges(std::vector<InspectorEvent> &events)
{
    // The capture adds at the front and drops at the back; find where the old first event went.
    if (m_events.empty() || events.empty()) {
        return false;
    }
    const auto oldFirst = std::find_if(events.begin(), events.end(), [this](const InspectorEvent &event) {
        return event.id() == m_events.front().id();
    });
    if (oldFirst == events.end()) {
        return false;
    }
    const auto added = static_cast<std::size_t>(oldFirst - events.begin());
    const std::size_t kept = events.size() - added;
    if (kept > m_events.size() || !std::equal(oldFirst, events.end(), m_events.begin())) {
        return false;
    }
    if (kept < m_events.size()) {
        beginRemoveRows({}, static_cast<int>(kept), static_cast<int>(m_events.size()) - 1);
        m_events.erase(m_events.begin() + static_cast<std::ptrdiff_t>(kept), m_events.end());
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows({}, 0, static_cast<int>(added) - 1);
        m_events.insert(m_events.begin(), events.begin(), oldFirst);
        endInsertRows();
    }
    return true;
}

} // namespace kiv
