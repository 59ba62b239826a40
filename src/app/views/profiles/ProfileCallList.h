#pragma once

#include <vector>

#include <QWidget>

#include "core/profiling/InspectorProfile.h"

class QLabel;
class QPoint;
class QTreeWidget;
class QTreeWidgetItem;

namespace kiv {

/// One side of a profile's call graph: its title over the calls into or out of one function, one
/// row per call naming the function at its other end with the call's cost, count and line, or a
/// note in their place when there is no call to show.
class ProfileCallList final : public QWidget
{
    Q_OBJECT
public:
    struct Row
    {
        InspectorProfileCall call;
        /// The function at the call's other end.
        InspectorProfileFunction function;
    };

    ProfileCallList(const QString &title, QWidget *parent = nullptr);

    /// Shows `rows` in their order, or `emptyText` when there are none.
    void setRows(const InspectorProfile &profile, int metric, std::vector<Row> rows,
                 const QString &emptyText);
    const std::vector<Row> &rows() const { return m_rows; }
    QTreeWidget *list() const { return m_list; }
    /// The note shown instead of the list; empty while there are rows.
    QString emptyText() const;

Q_SIGNALS:
    /// A row was clicked or activated: walk to its function.
    void functionChosen(const QString &functionID);
    /// A row's menu was asked for, at `globalPosition`.
    void menuRequested(const ProfileCallList::Row &row, const QPoint &globalPosition);

protected:
    void changeEvent(QEvent *event) override;

private:
    const Row *rowOf(const QTreeWidgetItem *item) const;
    /// Gives the rows' figures the secondary colour of the palette in use now.
    void showFiguresSecondary();

    QTreeWidget *m_list = nullptr;
    QLabel *m_empty = nullptr;
    std::vector<Row> m_rows;
};

} // namespace kiv
