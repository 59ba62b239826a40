#pragma once

#include <cstdint>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include <QDateTime>

namespace kiv {

/// A moment as a stored file keeps it: seconds since 2001-01-01 00:00:00 UTC. A `QDateTime`
/// holds milliseconds, while a file written by the sibling product or by hand may hold a finer
/// fraction, or a whole number; the number read is kept and written back unchanged, so a file
/// saved for another change leaves its dates as they were. A moment made here is written with
/// the precision of its time.
class StoredDate
{
public:
    StoredDate() = default;
    /// A moment made here.
    StoredDate(QDateTime time); // NOLINT(google-explicit-constructor): a time is a date to store

    /// The date of a stored JSON number. Throws KIVError for anything else, and like
    /// `StoredJson::dateFrom` for a number out of range.
    static StoredDate fromStored(const nlohmann::json &seconds);

    const QDateTime &time() const { return m_time; }
    /// The number to write: the one read, else the seconds of `time()`.
    nlohmann::json stored() const;

    /// Equal when both would be written as the same number.
    friend bool operator==(const StoredDate &first, const StoredDate &second);

private:
    QDateTime m_time;
    /// The number exactly as the file held it; none for a moment made here.
    std::variant<std::monostate, std::int64_t, std::uint64_t, double> m_read;
};

} // namespace kiv
