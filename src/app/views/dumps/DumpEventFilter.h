#pragma once

#include <deque>
#include <vector>

#include <QString>
#include <QStringList>

#include "core/foundation/CancellationToken.h"
#include "core/inspector/InspectorEvent.h"

namespace kiv {

/// What the Dumps page lists of the captured events: the kind, project and search filters, and
/// the texts of a row. Pure functions on copies; any thread.
namespace DumpEventFilter {

inline constexpr auto allEvents = "All Events";
inline constexpr auto allProjects = "All Projects";

struct Query
{
    QString kind = QString::fromLatin1(allEvents);
    QString project = QString::fromLatin1(allProjects);
    QString search;

    bool isFiltering() const;
    bool operator==(const Query &) const = default;
};

/// The kind picker's values, in order: "All Events", "Dump", "Query", "Job", "View", "Http", "Log".
QStringList kinds();
/// How a kind is shown in the picker and in a row: "Http" reads "HTTP".
QString shownKind(const QString &kind);
/// "All Projects", then every distinct project the events name, in plain string order.
QStringList projects(const std::deque<InspectorEvent> &events);
bool matches(const InspectorEvent &event, const Query &query);
/// The events that pass, in their order; throws CancellationError between two events.
std::vector<InspectorEvent> filtered(const std::vector<InspectorEvent> &events, const Query &query,
                                     const CancellationToken &cancel);
/// The first 140 characters of the value with every run of white space made one space.
QString summary(const InspectorEvent &event);
/// "<file>:<line>", "<file>", or "No source location".
QString locationText(const InspectorEvent &event);

} // namespace DumpEventFilter
} // namespace kiv
