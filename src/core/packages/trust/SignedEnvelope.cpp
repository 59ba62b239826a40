#include "core/packages/trust/SignedEnvelope.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <nlohmann/json.hpp>

#include "core/packages/trust/JsonDecoding.h"

namespace kiv {

void to_json(nlohmann::json &json, const SignedEnvelope &envelope)
{
    json = nlohmann::json{
        {"payload", envelope.payload.toBase64().toStdString()},
        {"signature", envelope.signature.toBase64().toStdString()},
    };
}

SignedEnvelope SignedEnvelope::decode(const QByteArray &data)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        JsonDecoding::throwDataCorrupted(
            "The signed envelope is not valid JSON: " + error.errorString().toStdString() + ".");
    }
    if (!document.isObject()) {
        JsonDecoding::throwDataCorrupted("The signed envelope is not a JSON object.");
    }
    const QJsonObject object = document.object();
    const auto member = [&object](const char *key) {
        const QJsonValue value = object.value(QLatin1StringView(key));
        if (!value.isString()) {
            JsonDecoding::throwDataCorrupted(std::string("The signed envelope has no text member ") + key +
                                             ".");
        }
        return JsonDecoding::decodeBase64(QStringView(value.toString()), key);
    };
    SignedEnvelope envelope;
    envelope.payload = member("payload");
    envelope.signature = member("signature");
    return envelope;
}

void from_json(const nlohmann::json &json, SignedEnvelope &envelope)
{
    envelope.payload = JsonDecoding::base64Bytes(json, "payload");
    envelope.signature = JsonDecoding::base64Bytes(json, "signature");
}

} // namespace kiv
