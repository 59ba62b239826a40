#pragma once

#include <optional>
#include <vector>

#include <QString>

#include "core/profiling/InspectorProfile.h"

namespace kiv {

/// One bar of a flame graph: a function on one call path, its row and horizontal extent as
/// fractions of the whole width.
struct InspectorProfileFrame
{
    enum class Kind
    {
        function,
        recursive,
        selfCost,
        truncated
    };

    /// The path within the graph: "1/0" is the first child of the second root; "1/0/self" its own cost.
    QString id;
    QString functionID;
    int depth = 0;
    double start = 0;
    double width = 0;
    double cost = 0;
    Kind kind = Kind::function;

    bool operator==(const InspectorProfileFrame &) const = default;
    static QString kindText(Kind kind);
    static std::optional<Kind> kindFromText(const QString &text);
};

/// The flame graph of a profile in one metric, bounded in frames, rows and the narrowest bar.
struct InspectorProfileGraph
{
    /// Every frame before the frames under it; children in call order, then the own cost.
    std::vector<InspectorProfileFrame> frames;
    /// The cost the full width stands for.
    double total = 0;
    /// Some of the graph was left out because of a bound.
    bool isTruncated = false;

    /// The graph of the whole profile, or of `rootID` alone. At most 5,000 frames and 96 rows
    /// whatever is asked; never fails (bad arguments give the empty graph).
    static InspectorProfileGraph build(const InspectorProfile &profile, int metric,
                                       const std::optional<QString> &rootID, int maximumFrames,
                                       int maximumDepth);
    /// The frames at least `minimumWidth` points wide in a view `viewportWidth` points wide.
    std::vector<InspectorProfileFrame> displayFrames(double viewportWidth, double minimumWidth) const;
};

} // namespace kiv
