#include "core/foundation/UnknownMembers.h"

#include <nlohmann/json.hpp>

#include "core/foundation/StoredJson.h"

namespace kiv {

UnknownMembers::UnknownMembers(const UnknownMembers &other)
    : m_members(other.empty() ? nullptr : std::make_unique<Members>(*other.m_members))
{}

UnknownMembers &UnknownMembers::operator=(const UnknownMembers &other)
{
    if (this != &other) {
        m_members = other.empty() ? nullptr : std::make_unique<Members>(*other.m_members);
    }
    return *this;
}

const UnknownMembers::Members &UnknownMembers::members() const
{
    static const Members none;
    return m_members ? *m_members : none;
}

void UnknownMembers::keep(std::string_view key, const nlohmann::json &value)
{
    QByteArray text = StoredJson::encode(value);
    text.chop(1); // the stored layout's final line break: the value is written inside a record
    if (!m_members) {
        m_members = std::make_unique<Members>();
    }
    m_members->insert_or_assign(std::string(key), text.toStdString());
}

void UnknownMembers::keepText(std::string_view key, std::string text)
{
    if (!m_members) {
        m_members = std::make_unique<Members>();
    }
    m_members->insert_or_assign(std::string(key), std::move(text));
}

void UnknownMembers::addTo(nlohmann::json &object) const
{
    for (const auto &[key, text] : members()) {
        object[key] = nlohmann::json::parse(text);
    }
}

UnknownMembersWriter::UnknownMembersWriter(StoredJsonWriter &writer, const UnknownMembers &members)
    : m_writer(writer)
    , m_next(members.members().begin())
    , m_end(members.members().end())
{}

void UnknownMembersWriter::writeBefore(std::string_view key)
{
    for (; m_next != m_end && std::string_view(m_next->first) < key; ++m_next) {
        m_writer.key(std::string_view(m_next->first));
        m_writer.raw(m_next->second);
    }
}

void UnknownMembersWriter::finish()
{
    for (; m_next != m_end; ++m_next) {
        m_writer.key(std::string_view(m_next->first));
        m_writer.raw(m_next->second);
    }
}

} // namespace kiv
