#include "app/views/services/ServiceListModel.h"

#include <algorithm>

#include <QIcon>

#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/views/services/ServicePresentation.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

/// Internal identifier of a section row; an item row inside section N carries N + 1.
constexpr quintptr sectionRow = 0;

} // namespace

ServiceListModel::ServiceListModel(Ref<ServiceManager> services, Ref<ExternalDatabaseManager> connections,
                                   QObject *parent)
    : QAbstractItemModel(parent)
    , m_services(services)
    , m_connections(connections)
    , m_layout(layout())
{
    connect(services, &ServiceManager::changed, this, &ServiceListModel::follow);
    connect(connections, &ExternalDatabaseManager::connectionsChanged, this, &ServiceListModel::follow);
}

ServiceListModel::Layout ServiceListModel::layout() const
{
    Layout result;
    for (const ServiceInstance &instance : m_services->instances()) {
        result.managed.push_back(instance.id);
    }
    for (const ExternalDatabaseConnection &connection : m_connections->connections()) {
        result.existing.push_back(connection.id);
    }
    if (!result.managed.empty()) {
        result.sections.push_back(Section::managed);
    }
    if (!result.existing.empty()) {
        result.sections.push_back(Section::existing);
    }
    return result;
}

void ServiceListModel::follow()
{
    Layout wanted = layout();
    if (wanted != m_layout) {
        beginResetModel();
        m_layout = std::move(wanted);
        endResetModel();
        return;
    }
    for (int section = 0; section < static_cast<int>(m_layout.sections.size()); ++section) {
        const QModelIndex parent = index(section, 0);
        const int count = rowCount(parent);
        if (count > 0) {
            Q_EMIT dataChanged(index(0, 0, parent), index(count - 1, runColumn, parent));
        }
    }
}

const std::vector<QUuid> &ServiceListModel::rows(Section section) const
{
    return section == Section::managed ? m_layout.managed : m_layout.existing;
}

QModelIndex ServiceListModel::index(int row, int column, const QModelIndex &parent) const
{
    if (!hasIndex(row, column, parent)) {
        return {};
    }
    if (!parent.isValid()) {
        return createIndex(row, column, sectionRow);
    }
    return createIndex(row, column, static_cast<quintptr>(parent.row()) + 1);
}

QModelIndex ServiceListModel::parent(const QModelIndex &child) const
{
    if (!child.isValid() || child.internalId() == sectionRow) {
        return {};
    }
    return createIndex(static_cast<int>(child.internalId() - 1), 0, sectionRow);
}

int ServiceListModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid()) {
        return static_cast<int>(m_layout.sections.size());
    }
    if (parent.internalId() != sectionRow || parent.column() != 0) {
        return 0;
    }
    return static_cast<int>(rows(m_layout.sections[static_cast<std::size_t>(parent.row())]).size());
}

int ServiceListModel::columnCount(const QModelIndex &) const
{
    return 2;
}

QVariant ServiceListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid()) {
        return {};
    }
    if (index.internalId() == sectionRow) {
        const Section section = m_layout.sections[static_cast<std::size_t>(index.row())];
        if (role == isSectionRole) {
            return true;
        }
        if (role == Qt::DisplayRole && index.column() == rowColumn) {
            return section == Section::managed ? QStringLiteral("Managed by KIV")
                                               : QStringLiteral("Existing Databases");
        }
        return {};
    }
    const Section section = m_layout.sections[index.internalId() - 1];
    const QUuid &id = rows(section)[static_cast<std::size_t>(index.row())];
    if (role == itemIDRole) {
        return id;
    }
    if (role == isSectionRole) {
        return false;
    }
    if (role == isManagedRole) {
        return section == Section::managed;
    }
    return section == Section::managed ? managedData(id, index.column(), role)
                                       : existingData(id, index.column(), role);
}

QVariant ServiceListModel::managedData(const QUuid &id, int column, int role) const
{
    const auto &instances = m_services->instances();
    const auto found = std::find_if(instances.begin(), instances.end(),
                                    [&](const ServiceInstance &instance) { return instance.id == id; });
    if (found == instances.end()) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return column == rowColumn ? found->name : QVariant();
    case Qt::DecorationRole:
        return column == rowColumn ? Symbols::icon(symbol(found->kind)) : QVariant();
    case detailRole:
        return title(found->kind) + QStringLiteral(" · ") + QString::number(found->port);
    case updateRole: {
        const auto update = m_services->runtimeUpdates().find(id);
        return update == m_services->runtimeUpdates().end() ? QString()
                                                            : ServicePresentation::updateHelp(update->second);
    }
    case runLabelRole:
        return ServicePresentation::runLabel(*m_services, *found);
    case runEnabledRole:
        return ServicePresentation::canRun(*m_services, *found);
    case Qt::ToolTipRole: {
        // The indicator's help: the row is where the pointer rests on it.
        const auto update = m_services->runtimeUpdates().find(id);
        return column != rowColumn || update == m_services->runtimeUpdates().end()
                   ? QVariant()
                   : QVariant(plainToolTip(ServicePresentation::updateHelp(update->second)));
    }
    case Qt::AccessibleDescriptionRole:
        return column == rowColumn && m_services->runtimeUpdates().contains(id)
                   ? QVariant(QStringLiteral("Update available for ") + found->name)
                   : QVariant();
    case Qt::AccessibleTextRole:
        return found->name + QStringLiteral(", ") + m_services->status(id).title();
    default:
        return {};
    }
}

QVariant ServiceListModel::existingData(const QUuid &id, int column, int role) const
{
    const auto &connections = m_connections->connections();
    const auto found =
        std::find_if(connections.begin(), connections.end(),
                     [&](const ExternalDatabaseConnection &connection) { return connection.id == id; });
    if (found == connections.end()) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return column == rowColumn ? found->name : QVariant();
    case Qt::DecorationRole:
        return column == rowColumn ? Symbols::icon(symbol(found->kind)) : QVariant();
    case detailRole:
        return found->owner;
    default:
        return {};
    }
}

QModelIndex ServiceListModel::indexOf(const QUuid &item) const
{
    for (int section = 0; section < static_cast<int>(m_layout.sections.size()); ++section) {
        const std::vector<QUuid> &ids = rows(m_layout.sections[static_cast<std::size_t>(section)]);
        const auto found = std::find(ids.begin(), ids.end(), item);
        if (found != ids.end()) {
            return index(static_cast<int>(found - ids.begin()), 0, index(section, 0));
        }
    }
    return {};
}

} // namespace kiv
