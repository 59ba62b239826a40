#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QString>
#include <QUuid>

#include "core/foundation/CancellationToken.h"

namespace kiv {

class InspectorEvent;

/// One node of the display tree of a captured value: a line for the outline and the full text
/// shown when it is selected.
struct InspectorDumpNode
{
    /// "root", then "/" and the child's position for each level ("root/0/3").
    QString id;
    QString name;
    QString type;
    QString summary;
    QString detail;
    /// Absent for leaves; never empty.
    std::optional<std::vector<InspectorDumpNode>> children;

    bool operator==(const InspectorDumpNode &) const = default;

    /// The root of `event`'s tree: its snapshot when that passes the structured-view limits, else
    /// its plain JSON value within 2,000 values and depth 24.
    static InspectorDumpNode tree(const InspectorEvent &event);
    /// This node or the first descendant (pre-order) with that id.
    const InspectorDumpNode *find(const std::optional<QString> &id) const;
};

/// The display tree of one event with every node by id. Built once; any thread.
struct InspectorDumpPresentation
{
    QUuid eventID;
    InspectorDumpNode root;
    std::map<QString, InspectorDumpNode> nodes;

    /// Throws CancellationError when `cancel` fires between two nodes.
    static InspectorDumpPresentation build(const InspectorEvent &event, const CancellationToken &cancel = {});
    const InspectorDumpNode *node(const std::optional<QString> &id) const;
};

} // namespace kiv
