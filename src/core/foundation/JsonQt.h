#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>

// QString travels through JSON as UTF-8 text; every record's to_json/from_json relies on this.
namespace nlohmann {
template <> struct adl_serializer<QString>
{
    static void to_json(json &json, const QString &text);
    static void from_json(const json &json, QString &text);
};
} // namespace nlohmann
