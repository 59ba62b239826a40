#include "core/inspector/InspectorEvent.h"

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/StoredJson.h"

namespace kiv {

namespace {

constexpr std::int64_t unencodableWeight = 256'000;

/// The length of the payload's compact JSON with forward slashes escaped.
std::int64_t encodedLength(const InspectorEventPayload &payload)
{
    try {
        const nlohmann::json json = payload;
        const std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return static_cast<std::int64_t>(text.size() + std::count(text.begin(), text.end(), '/'));
    } catch (const std::exception &) {
        return unencodableWeight;
    }
}

QString leadingCharacters(const QString &text, qsizetype count)
{
    qsizetype index = 0;
    for (qsizetype characters = 0; index < text.size() && characters < count; ++characters) {
        index += text.at(index).isHighSurrogate() && index + 1 < text.size() ? 2 : 1;
    }
    return text.first(index);
}

} // namespace

InspectorEvent::InspectorEvent(InspectorEventPayload payload, QUuid id, StoredDate receivedAt)
    : m_payload(std::move(payload))
    , m_id(id)
    , m_receivedAt(std::move(receivedAt))
    , m_formattedValue(m_payload.value.pretty())
{
    m_retainedByteCount = encodedLength(m_payload) + m_formattedValue.toUtf8().size();
}

QString InspectorEvent::kind() const
{
    QString text = m_payload.kind.toLower();
    bool startsWord = true;
    for (QChar &character : text) {
        if (startsWord && character.isLetter()) {
            character = character.toUpper();
        }
        startsWord = character.isSpace();
    }
    return text;
}

QString InspectorEvent::title() const
{
    QString text = leadingCharacters(m_formattedValue, 140);
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

namespace {

template <typename Json> void writeEvent(Json &json, const InspectorEvent &event)
{
    json = Json::object();
    json["id"] = StoredJson::uuid(event.id()).toStdString();
    json["receivedAt"] = Json(event.receivedAt().stored());
    json["payload"] = event.payload();
}

template <typename Json> InspectorEvent readEvent(const Json &json)
{
    if (!json.is_object()) {
        throw nlohmann::json::type_error::create(302, "an event must be an object", &json);
    }
    InspectorEventPayload payload = json.at("payload").template get<InspectorEventPayload>();
    const Json &idText = json.at("id");
    if (!idText.is_string()) {
        throw nlohmann::json::type_error::create(302, "the id must be text", &idText);
    }
    const QUuid id = StoredJson::uuidFrom(QString::fromStdString(idText.template get<std::string>()));
    StoredDate receivedAt = StoredDate::fromStored(nlohmann::json(json.at("receivedAt")));
    return InspectorEvent(std::move(payload), id, std::move(receivedAt));
}

} // namespace

void to_json(nlohmann::json &json, const InspectorEvent &event)
{
    writeEvent(json, event);
}

void to_json(nlohmann::ordered_json &json, const InspectorEvent &event)
{
    writeEvent(json, event);
}

InspectorEvent inspectorEventFromJson(const nlohmann::json &json)
{
    return readEvent(json);
}

InspectorEvent inspectorEventFromJson(const nlohmann::ordered_json &json)
{
    return readEvent(json);
}

} // namespace kiv
