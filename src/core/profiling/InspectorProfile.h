#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

namespace kiv {

/// One function of a parsed profiler capture. Cost lists hold one value per metric of the profile.
struct InspectorProfileFunction
{
    QString name;
    QString file;
    /// How often the function was called.
    double calls = 0;
    std::vector<double> selfCosts;
    /// Inclusive: the function and everything it called.
    std::vector<double> totalCosts;
    /// The function's first source line, where the capture gives one.
    std::optional<std::int64_t> line;

    bool operator==(const InspectorProfileFunction &) const = default;
    /// `file`, U+0000, `name`.
    QString id() const;
    static QString identifier(const QString &file, const QString &name);
    /// Whether `search` is empty or the name, or else the file, contains it ignoring case; the
    /// text is taken as typed, spaces included.
    bool matches(const QString &search) const;
};

/// One caller-to-callee edge from one call site.
struct InspectorProfileCall
{
    QString callerID;
    QString calleeID;
    QString sourceFile;
    std::optional<std::int64_t> sourceLine;
    std::optional<std::int64_t> targetLine;
    double count = 0;
    /// Inclusive cost of the call.
    std::vector<double> costs;

    bool operator==(const InspectorProfileCall &) const = default;
    /// Caller, callee, call-site file and "<source line>:<target line>" (0 for a missing one),
    /// joined with U+0001.
    QString id() const;
};

/// The cost of one source line of one function.
struct InspectorProfileLine
{
    QString functionID;
    QString file;
    std::int64_t line = 0;
    std::vector<double> selfCosts;
    /// Including the calls made from the line.
    std::vector<double> totalCosts;

    bool operator==(const InspectorProfileLine &) const = default;
    /// Function id, file and line, joined with U+0001.
    QString id() const;
};

/// A parsed Callgrind or Cachegrind capture. A metric is an index into `metrics`.
struct InspectorProfile
{
    QString command;
    QString creator;
    std::vector<QString> metrics;
    std::vector<double> totals;
    std::vector<InspectorProfileFunction> functions;
    std::vector<InspectorProfileCall> calls;
    std::vector<InspectorProfileLine> lines;

    bool operator==(const InspectorProfile &) const = default;

    /// The calls into `functionID`, most expensive in `metric` first (ties by call id); empty for a
    /// metric out of range.
    std::vector<InspectorProfileCall> callers(const QString &functionID, int metric) const;
    /// The calls `functionID` makes, in the same order.
    std::vector<InspectorProfileCall> callees(const QString &functionID, int metric) const;
    /// `value` in the unit of `metric` ("1.235 ms", "1.2 MB", "12,345"); "—" out of range.
    QString formatted(double value, int metric) const;

    /// Orders calls by descending cost in `metric`, then by id; empty when `metric` is not below
    /// `metricCount`.
    static std::vector<InspectorProfileCall> sortedCalls(std::vector<InspectorProfileCall> calls, int metric,
                                                         int metricCount);
};

} // namespace kiv
