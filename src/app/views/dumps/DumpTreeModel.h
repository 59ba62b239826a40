#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QAbstractItemModel>

#include "core/inspector/InspectorDumpTree.h"

namespace kiv {

/// One prepared display tree of a captured value as an outline: the root is the only top-level
/// row; a node without children is a leaf. Columns: name, summary, type.
class DumpTreeModel final : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Role
    {
        nodeIdRole = Qt::UserRole + 1,
    };
    static constexpr int columns = 3;
    /// The most of a summary a tooltip shows.
    static constexpr int tooltipLength = 500;

    explicit DumpTreeModel(QObject *parent = nullptr);

    /// Shows `presentation`, or nothing.
    void setPresentation(std::shared_ptr<const InspectorDumpPresentation> presentation);
    const std::shared_ptr<const InspectorDumpPresentation> &presentation() const { return m_presentation; }
    /// The index of the node with `id`, or an invalid one.
    QModelIndex indexOf(const QString &id) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    struct Link
    {
        const InspectorDumpNode *node = nullptr;
        std::optional<std::size_t> parent;
        int row = 0;
        /// Where this node's children begin in `m_links`; they are stored side by side.
        std::size_t firstChild = 0;
    };
    void link();

    std::shared_ptr<const InspectorDumpPresentation> m_presentation;
    std::vector<Link> m_links;
};

} // namespace kiv
