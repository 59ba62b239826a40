#pragma once

#include <vector>

#include <QAbstractListModel>

#include "core/upgrades/coordinator/UpdateCoordinator.h"

namespace kiv {

/// The components of the Updates page as a list, in the coordinator's order, narrowed by the
/// page's filter. A new list arrives as the row insertions, removals and changes that turn the
/// shown rows into it, so the view keeps its current row and lays out only what changed.
class UpdateItemListModel final : public QAbstractListModel
{
    Q_OBJECT
public:
    using Item = UpdateCoordinator::Item;

    /// What the status cell shows before its text.
    enum class Indicator
    {
        none,
        progress,
        queued,
        failure,
    };

    enum Role
    {
        idRole = Qt::UserRole + 1,
        detailRole,
        installedRole,
        /// "New build" or the available version; empty when none is offered.
        availableRole,
        availableAccessibleRole,
        statusRole,
        /// The failure, progress or pending reason shown under the status; empty when none.
        statusDetailRole,
        failedRole,
        indicatorRole,
        /// "Update…" or "Retry…"; empty when the component cannot be updated now.
        updateLabelRole,
        updateAccessibleRole,
        progressAccessibleRole,
        managedOutsideRole,
        includeToolTipRole,
        includeAccessibleRole,
        /// Whether the row's update button and include box take input.
        actionsEnabledRole,
    };

    using QAbstractListModel::QAbstractListModel;

    /// The rows the filter lets through, in the coordinator's order.
    static std::vector<Item> filtered(const std::vector<Item> &items, const QString &query);
    /// "Manage in NAME" or the subtitle, then the source, joined by " · ".
    static QString detailLine(const Item &item);
    /// Whether something other than KIV updates the component.
    static bool isManagedOutside(const Item &item);

    /// Shows `items` in place of the current rows; `actionsEnabled` false disables every row's
    /// update button and include box.
    void show(const std::vector<Item> &items, bool actionsEnabled);
    const Item &item(int row) const { return m_items[static_cast<std::size_t>(row)]; }
    /// The row of the component `id`; -1 when it is not shown.
    int rowOf(const QString &id) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    void changeRows(int first, int last);

    std::vector<Item> m_items;
    bool m_actionsEnabled = true;
};

} // namespace kiv
