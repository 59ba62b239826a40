#pragma once

#include <vector>

#include <QAbstractListModel>

#include "app/model/AppViewState.h"
#include "app/support/Ref.h"

namespace kiv {

/// The activity log of the window's state as a list, newest first. New lines arrive as row insertions at
/// the top and the oldest leave as removals at the bottom, so a view keeps its selection.
class ActivityListModel final : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role
    {
        failedRole = Qt::UserRole + 1,
        dateRole,
    };

    explicit ActivityListModel(AppViewState &state, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    /// The line as it is copied: its time and its text.
    QString lineText(int row) const;

private:
    void follow();

    Ref<AppViewState> m_state;
    /// The lines the view was told about, in order. The rows read these, never the state's log,
    /// which already holds the next change while the view is told it is coming.
    std::vector<ActivityItem> m_shown;
};

} // namespace kiv
