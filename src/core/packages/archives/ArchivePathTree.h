#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QStringView>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// The paths of one archive listing as a tree of nodes, one per path component, in which the
/// archive's symbolic links are resolved as the file system would follow them once extracted.
/// Each link is resolved once and its result remembered, so proving every link costs time in
/// proportion to the listing, whatever the links refer to. The tree holds views into the
/// listings it was built from: they must outlive it. Used on one thread.
class ArchivePathTree
{
public:
    /// The node of the archive's own top folder (the destination).
    static constexpr int root = 0;

    /// `workBudget` bounds the steps of the whole resolution; `cancel` is looked at while it runs.
    ArchivePathTree(std::int64_t workBudget, CancellationToken cancel);

    /// The node of `path` ("./a//b/" and "a/b" name the same one), created with the folders
    /// above it when missing. Empty and "." components are skipped; ".." must have been refused
    /// before.
    int add(QStringView path);

    /// Records that `node` is an entry of the archive. False when it was one already.
    bool markEntry(int node);

    /// Records that the entry `node` is a symbolic link to `target`.
    void markLink(int node, QStringView target);

    /// Whether some path lies below a symbolic link: extracting it would write through the link.
    bool hasPathBelowLink() const;

    /// Resolves every link. Throws KIVError "An archive link escapes its private build
    /// directory." for one that leads above the top folder, "The archive contains a cyclic
    /// symbolic link." for a cycle, a link that takes more than 64 resolution steps (its own and
    /// those of the links it passes through) or a resolution beyond the work budget, and
    /// CancellationError when `cancel` fires.
    void resolveLinks();

private:
    /// Where a walk stands: a node of the tree, or `depth` folders below it that the archive
    /// does not hold (no link can lie there).
    struct Position
    {
        int node = root;
        int depth = 0;
    };

    struct Node
    {
        enum class Resolution : std::uint8_t
        {
            none,
            running,
            done,
        };
        int parent = -1;
        bool isEntry = false;
        bool isLink = false;
        bool hasChildren = false;
        Resolution resolution = Resolution::none;
        int steps = 0; ///< resolution steps of a resolved link, nested ones included
        Position resolved;
        QStringView target;
    };

    struct ChildKey
    {
        int parent;
        QStringView name;
        friend bool operator==(const ChildKey &, const ChildKey &) = default;
    };

    struct ChildKeyHash
    {
        std::size_t operator()(const ChildKey &key) const;
    };

    std::optional<int> child(int parent, QStringView name) const;
    Position resolve(int link);
    void spend();

    std::vector<Node> m_nodes;
    std::unordered_map<ChildKey, int, ChildKeyHash> m_children;
    std::int64_t m_workLeft = 0;
    int m_nesting = 0; ///< links whose resolution is running
    CancellationToken m_cancel;
};

} // namespace kiv
