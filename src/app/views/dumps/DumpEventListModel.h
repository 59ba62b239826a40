#pragma once

#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QUuid>

#include "core/inspector/InspectorEvent.h"

namespace kiv {

/// The visible captured events of the Dumps page, newest first, as a list. A new list that only
/// adds events at the top (or drops them at the bottom) arrives as row insertions and removals,
/// so the view keeps its selection and scroll position; anything else resets the list.
class DumpEventListModel final : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role
    {
        kindRole = Qt::UserRole + 1,
        timeRole,
        projectRole,
        idRole,
    };

    explicit DumpEventListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    void setEvents(std::vector<InspectorEvent> events);
    const std::vector<InspectorEvent> &events() const { return m_events; }
    /// The row of the event with `id`, if it is listed.
    std::optional<int> row(const QUuid &id) const;

private:
    bool replaceByEdges(std::vector<InspectorEvent> &events);

    std::vector<InspectorEvent> m_events;
};

} // namespace kiv
