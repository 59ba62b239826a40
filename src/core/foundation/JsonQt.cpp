#include "core/foundation/JsonQt.h"

#include <nlohmann/json.hpp>

namespace nlohmann {

void adl_serializer<QString>::to_json(json &json, const QString &text)
{
    json = text.toStdString();
}

void adl_serializer<QString>::from_json(const json &json, QString &text)
{
    text = QString::fromStdString(json.get<std::string>());
}

} // namespace nlohmann
