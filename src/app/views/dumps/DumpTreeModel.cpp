#include "app/views/dumps/DumpTreeModel.h"
#include "app/support/TextLabels.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

namespace kiv {

DumpTreeModel::DumpTreeModel(QObject *parent)
    : QAbstractItemModel(parent)
{}

void DumpTreeModel::setPresentation(std::shared_ptr<const InspectorDumpPresentation> presentation)
{
    beginResetModel();
    m_presentation = std::move(presentation);
    link();
    endResetModel();
}

void DumpTreeModel::link()
{
    m_links.clear();
    if (!m_presentation) {
        return;
    }
    m_links.push_back({&m_presentation->root, std::nullopt, 0, 0});
    // Breadth first, so the children of each node sit side by side and a child is found by
    // position alone.
    for (std::size_t at = 0; at < m_links.size(); ++at) {
        m_links[at].firstChild = m_links.size();
        const InspectorDumpNode *node = m_links[at].node;
        if (!node->children) {
            continue;
        }
        int row = 0;
        for (const InspectorDumpNode &child : *node->children) {
            m_links.push_back({&child, at, row++, 0});
        }
    }
}

QModelIndex DumpTreeModel::indexOf(const QString &id) const
{
    for (std::size_t at = 0; at < m_links.size(); ++at) {
        if (m_links[at].node->id == id) {
            return createIndex(m_links[at].row, 0, static_cast<quintptr>(at));
        }
    }
    return {};
}

QModelIndex DumpTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (row < 0 || column < 0 || column >= columns || row >= rowCount(parent)) {
        return {};
    }
    const std::size_t at =
        parent.isValid() ? m_links[parent.internalId()].firstChild + static_cast<std::size_t>(row) : 0;
    return createIndex(row, column, static_cast<quintptr>(at));
}

QModelIndex DumpTreeModel::parent(const QModelIndex &child) const
{
    if (!child.isValid()) {
        return {};
    }
    const std::optional<std::size_t> parent = m_links[child.internalId()].parent;
    if (!parent) {
        return {};
    }
    return createIndex(m_links[*parent].row, 0, static_cast<quintptr>(*parent));
}

int DumpTreeModel::rowCount(const QModelIndex &parent) const
{
    if (m_links.empty()) {
        return 0;
    }
    if (!parent.isValid()) {
        return 1;
    }
    if (parent.column() != 0) {
        return 0;
    }
    const InspectorDumpNode *node = m_links[parent.internalId()].node;
    return node->children ? static_cast<int>(node->children->size()) : 0;
}

int DumpTreeModel::columnCount(const QModelIndex &) const
{
    return columns;
}

QVariant DumpTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid()) {
        return {};
    }
    const InspectorDumpNode &node = *m_links[index.internalId()].node;
    switch (role) {
    case Qt::DisplayRole:
        return index.column() == 0 ? node.name : index.column() == 1 ? node.summary : node.type;
    case Qt::ToolTipRole:
        return plainToolTip(node.summary.left(tooltipLength));
    case Qt::FontRole:
        if (index.column() < 2) {
            return QFontDatabase::systemFont(QFontDatabase::FixedFont);
        }
        return {};
    case Qt::ForegroundRole:
        // The name reads first; the summary and the type are secondary.
        if (index.column() > 0) {
            return QGuiApplication::palette().placeholderText();
        }
        return {};
    case nodeIdRole:
        return node.id;
    default:
        return {};
    }
}

} // namespace kiv
