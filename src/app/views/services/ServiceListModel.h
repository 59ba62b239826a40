#pragma once

#include <optional>
#include <vector>

#include <QAbstractItemModel>
#include <QUuid>

#include "app/support/Ref.h"

namespace kiv {

class ExternalDatabaseManager;
class ServiceManager;

/// The services page's list: a section "Managed by KIV" with one row per registered instance and
/// a section "Existing Databases" with one row per saved connection, each in stored order and
/// each only while it has rows. Column 0 is the row itself, column 1 the place of its run button.
/// A change of the instances' states or fields arrives as a change of their rows; instances or
/// connections coming or going reset the list.
class ServiceListModel final : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Role
    {
        itemIDRole = Qt::UserRole + 1,
        isSectionRole,
        isManagedRole,
        /// "Redis · 6379" for an instance, the owner for a connection.
        detailRole,
        /// The help text of the update indicator; empty without an update.
        updateRole,
        /// The run button's label ("Start", "Stop", "Cancel", "Stopping…"); empty for a connection.
        runLabelRole,
        runEnabledRole,
    };
    static constexpr int rowColumn = 0;
    static constexpr int runColumn = 1;

    /// Both managers outlive the model.
    ServiceListModel(Ref<ServiceManager> services, Ref<ExternalDatabaseManager> connections,
                     QObject *parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    /// The row (column 0) of an instance or connection, or an invalid index.
    QModelIndex indexOf(const QUuid &item) const;

private:
    enum class Section
    {
        managed,
        existing,
    };
    struct Layout
    {
        std::vector<Section> sections;
        std::vector<QUuid> managed;
        std::vector<QUuid> existing;
        friend bool operator==(const Layout &, const Layout &) = default;
    };
    Layout layout() const;
    void follow();
    const std::vector<QUuid> &rows(Section section) const;
    QVariant managedData(const QUuid &id, int column, int role) const;
    QVariant existingData(const QUuid &id, int column, int role) const;

    Ref<ServiceManager> m_services;
    Ref<ExternalDatabaseManager> m_connections;
    Layout m_layout;
};

} // namespace kiv
