#include "core/foundation/StoredDate.h"

#include <nlohmann/json.hpp>

#include "core/foundation/KIVError.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

StoredDate::StoredDate(QDateTime time)
    : m_time(std::move(time))
{}

StoredDate StoredDate::fromStored(const nlohmann::json &seconds)
{
    if (!seconds.is_number()) {
        throw KIVError(QStringLiteral("A stored date is not a number."));
    }
    StoredDate date(StoredJson::dateFrom(seconds.get<double>()));
    if (seconds.is_number_unsigned()) {
        date.m_read = seconds.get<std::uint64_t>();
    } else if (seconds.is_number_integer()) {
        date.m_read = seconds.get<std::int64_t>();
    } else {
        date.m_read = seconds.get<double>();
    }
    return date;
}

nlohmann::json StoredDate::stored() const
{
    return std::visit(
        [this](const auto &read) -> nlohmann::json {
            if constexpr (std::is_same_v<std::decay_t<decltype(read)>, std::monostate>) {
                return StoredJson::date(m_time);
            } else {
                return read;
            }
        },
        m_read);
}

bool operator==(const StoredDate &first, const StoredDate &second)
{
    return first.stored() == second.stored();
}

} // namespace kiv
