#include "core/packages/SignedEnvelope.h"

#include <nlohmann/json.hpp>

#include "core/packages/JsonDecoding.h"

namespace kiv {

void to_json(nlohmann::json &json, const SignedEnvelope &envelope)
{
    json = nlohmann::json{
        {"payload", envelope.payload.toBase64().toStdString()},
        {"signature", envelope.signature.toBase64().toStdString()},
    };
}

void from_json(const nlohmann::json &json, SignedEnvelope &envelope)
{
    envelope.payload = JsonDecoding::base64Bytes(json, "payload");
    envelope.signature = JsonDecoding::base64Bytes(json, "signature");
}

} // namespace kiv
