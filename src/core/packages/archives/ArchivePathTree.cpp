#include "core/packages/archives/ArchivePathTree.h"

#include <QHash>
#include <QString>

#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

const QString linkEscapes = QStringLiteral("An archive link escapes its private build directory.");
const QString cyclicLink = QStringLiteral("The archive contains a cyclic symbolic link.");

/// One link may take this many resolution steps, its own and those of every link it passes
/// through; a cycle runs into it too.
constexpr int largestStepCount = 64;
/// How many steps pass between two looks at the cancellation token.
constexpr std::int64_t cancellationInterval = 4'096;

/// Calls `visit` with each component of `path` that names something: empty and "." components
/// lead nowhere.
template <typename Visit> void forEachComponent(QStringView path, Visit visit)
{
    for (QStringView component : path.tokenize(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (component != QLatin1String(".")) {
            visit(component);
        }
    }
}

} // namespace

std::size_t ArchivePathTree::ChildKeyHash::operator()(const ChildKey &key) const
{
    return qHash(key.name, static_cast<std::size_t>(key.parent));
}

ArchivePathTree::ArchivePathTree(std::int64_t workBudget, CancellationToken cancel)
    : m_nodes(1)
    , m_workLeft(workBudget)
    , m_cancel(std::move(cancel))
{}

std::optional<int> ArchivePathTree::child(int parent, QStringView name) const
{
    const auto found = m_children.find(ChildKey{parent, name});
    if (found == m_children.end()) {
        return std::nullopt;
    }
    return found->second;
}

int ArchivePathTree::add(QStringView path)
{
    int node = root;
    forEachComponent(path, [this, &node](QStringView component) {
        const auto [found, inserted] =
            m_children.try_emplace(ChildKey{node, component}, static_cast<int>(m_nodes.size()));
        if (inserted) {
            m_nodes[node].hasChildren = true;
            m_nodes.push_back(Node{.parent = node});
        }
        node = found->second;
    });
    return node;
}

bool ArchivePathTree::markEntry(int node)
{
    return !std::exchange(m_nodes[node].isEntry, true);
}

void ArchivePathTree::markLink(int node, QStringView target)
{
    m_nodes[node].isLink = true;
    m_nodes[node].target = target;
}

bool ArchivePathTree::hasPathBelowLink() const
{
    for (const Node &node : m_nodes) {
        if (node.isLink && node.hasChildren) {
            return true;
        }
    }
    return false;
}

void ArchivePathTree::resolveLinks()
{
    for (int node = 0; node < static_cast<int>(m_nodes.size()); ++node) {
        if (m_nodes[node].isLink) {
            resolve(node);
        }
    }
}

void ArchivePathTree::spend()
{
    if (--m_workLeft < 0) {
        throw KIVError(cyclicLink);
    }
    if (m_workLeft % cancellationInterval == 0) {
        m_cancel.throwIfCancelled();
    }
}

ArchivePathTree::Position ArchivePathTree::resolve(int link)
{
    switch (m_nodes[link].resolution) {
    case Node::Resolution::done:
        return m_nodes[link].resolved;
    case Node::Resolution::running:
        throw KIVError(cyclicLink); // the link leads through itself
    case Node::Resolution::none:
        break;
    }
    // Each link being resolved adds at least one step to the outermost one, so a chain of links
    // deeper than the limit fails before it can nest any deeper.
    if (m_nesting >= largestStepCount) {
        throw KIVError(cyclicLink);
    }
    ++m_nesting;
    m_nodes[link].resolution = Node::Resolution::running;
    spend();
    int steps = 1;
    Position position{.node = m_nodes[link].parent};
    forEachComponent(m_nodes[link].target, [&](QStringView component) {
        spend();
        if (component == QLatin1String("..")) {
            if (position.depth > 0) {
                --position.depth;
            } else if (position.node == root) {
                throw KIVError(linkEscapes);
            } else {
                position.node = m_nodes[position.node].parent;
            }
            return;
        }
        if (position.depth > 0) {
            ++position.depth;
            return;
        }
        const std::optional<int> next = child(position.node, component);
        if (!next) {
            position.depth = 1;
            return;
        }
        position.node = *next;
        if (m_nodes[*next].isLink) {
            const Position reached = resolve(*next);
            steps += m_nodes[*next].steps;
            if (steps > largestStepCount) {
                throw KIVError(cyclicLink);
            }
            position = reached;
        }
    });
    --m_nesting;
    Node &resolved = m_nodes[link];
    resolved.resolution = Node::Resolution::done;
    resolved.steps = steps;
    resolved.resolved = position;
    return position;
}

} // namespace kiv
