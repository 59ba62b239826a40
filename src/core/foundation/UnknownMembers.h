#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/foundation/StoredJsonWriter.h"

namespace kiv {

/// The members of a stored record (or file) that this version of KIV does not know: written by a
/// newer KIV or by the sibling product, and written back unchanged by every save so that neither
/// loses what it stored. Each key holds its value's text in the stored layout.
class UnknownMembers
{
public:
    UnknownMembers() = default;
    UnknownMembers(const UnknownMembers &other);
    UnknownMembers &operator=(const UnknownMembers &other);
    UnknownMembers(UnknownMembers &&) noexcept = default;
    UnknownMembers &operator=(UnknownMembers &&) noexcept = default;
    ~UnknownMembers() = default;

    bool empty() const { return !m_members || m_members->empty(); }
    /// Keeps `value` under `key`, replacing what an earlier member of that key held.
    void keep(std::string_view key, const nlohmann::json &value);
    /// Keeps the text of a value as the file held it (`JsonPullReader::rawText`), so that it is
    /// written back byte for byte: a newer version's large integers and exact decimals survive.
    void keepText(std::string_view key, std::string text);
    /// Every member, as a document, into `object` (which must be an object).
    void addTo(nlohmann::json &object) const;

    friend bool operator==(const UnknownMembers &a, const UnknownMembers &b)
    {
        return a.members() == b.members();
    }

private:
    friend class UnknownMembersWriter;
    using Members = std::map<std::string, std::string, std::less<>>;
    const Members &members() const;
    /// Held only when there are any: nearly every record has none, and a record is kept per site
    /// and service, so an empty table of its own in each would cost more than the rest of many.
    std::unique_ptr<Members> m_members;
};

/// Writes a record's unknown members among its known ones, so that all keys stay sorted as the
/// stored form has them. Known keys are given in sorted order.
class UnknownMembersWriter
{
public:
    UnknownMembersWriter(StoredJsonWriter &writer, const UnknownMembers &members);

    /// The key of the next known member, after every unknown one that sorts before it.
    void key(std::string_view key)
    {
        if (m_next != m_end) {
            writeBefore(key);
        }
        m_writer.key(key);
    }
    /// The unknown members that sort after every known one; before the object ends.
    void finish();

private:
    void writeBefore(std::string_view key);

    StoredJsonWriter &m_writer;
    std::map<std::string, std::string, std::less<>>::const_iterator m_next;
    std::map<std::string, std::string, std::less<>>::const_iterator m_end;
};

} // namespace kiv
