#include "core/services/engines/ServiceRuntimeUpdate.h"

#include <array>
#include <utility>

namespace kiv {

namespace {

using Outcome = ServiceRuntimeUpdateResult::Outcome;

const std::array<std::pair<Outcome, const char *>, 5> outcomeNames = {{
    {Outcome::updated, "updated"},
    {Outcome::upToDate, "upToDate"},
    {Outcome::skipped, "skipped"},
    {Outcome::cancelled, "cancelled"},
    {Outcome::failed, "failed"},
}};

} // namespace

QString rawValue(Outcome outcome)
{
    for (const auto &[value, name] : outcomeNames) {
        if (value == outcome) {
            return QString::fromLatin1(name);
        }
    }
    return {};
}

std::optional<Outcome> updateOutcomeFromRawValue(const QString &rawValue)
{
    for (const auto &[value, name] : outcomeNames) {
        if (rawValue == QLatin1StringView(name)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace kiv
