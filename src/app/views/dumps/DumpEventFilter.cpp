#include "app/views/dumps/DumpEventFilter.h"

#include <algorithm>
#include <set>

namespace kiv::DumpEventFilter {

bool Query::isFiltering() const
{
    // A lone space is a search too: the text is used as typed.
    return !search.isEmpty() || kind != QLatin1String(allEvents) || project != QLatin1String(allProjects);
}

QStringList kinds()
{
    return {QString::fromLatin1(allEvents), QStringLiteral("Dump"), QStringLiteral("Query"),
            QStringLiteral("Job"),          QStringLiteral("View"), QStringLiteral("Http"),
            QStringLiteral("Log")};
}

QString shownKind(const QString &kind)
{
    return kind == QLatin1String("Http") ? QStringLiteral("HTTP") : kind;
}

QStringList projects(const std::deque<InspectorEvent> &events)
{
    std::set<QString> names;
    for (const InspectorEvent &event : events) {
        if (event.payload().project) {
            names.insert(*event.payload().project);
        }
    }
    QStringList list{QString::fromLatin1(allProjects)};
    // std::set orders by QString's operator<, a plain comparison of UTF-16 code units.
    for (const QString &name : names) {
        list << name;
    }
    return list;
}

bool matches(const InspectorEvent &event, const Query &query)
{
    if (query.kind != QLatin1String(allEvents) && event.kind() != query.kind) {
        return false;
    }
    if (query.project != QLatin1String(allProjects) && event.payload().project != query.project) {
        return false;
    }
    if (query.search.isEmpty()) {
        return true;
    }
    return event.formattedValue().contains(query.search, Qt::CaseInsensitive) ||
           event.payload().file.value_or(QString()).contains(query.search, Qt::CaseInsensitive);
}

std::vector<InspectorEvent> filtered(const std::vector<InspectorEvent> &events, const Query &query,
                                     const CancellationToken &cancel)
{
    std::vector<InspectorEvent> kept;
    for (const InspectorEvent &event : events) {
        cancel.throwIfCancelled();
        if (matches(event, query)) {
            kept.push_back(event);
        }
    }
    return kept;
}

QString summary(const InspectorEvent &event)
{
    return event.title().simplified();
}

QString locationText(const InspectorEvent &event)
{
    const InspectorEventPayload &payload = event.payload();
    if (!payload.file) {
        return QStringLiteral("No source location");
    }
    if (payload.line) {
        return *payload.file + QLatin1Char(':') + QString::number(*payload.line);
    }
    return *payload.file;
}

} // namespace kiv::DumpEventFilter
