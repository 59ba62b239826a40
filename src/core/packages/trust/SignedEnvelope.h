#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QByteArray>

namespace kiv {

/// The signed wrapper of every catalogue: the payload bytes (the catalogue's JSON text) and an
/// Ed25519 signature over exactly those bytes, both as standard Base64 in a JSON object. Because
/// the signature covers only the payload, re-encoding the envelope never affects verification.
struct SignedEnvelope
{
    QByteArray payload;
    QByteArray signature;

    /// Reads envelope bytes as received or stored. Large envelopes (tens of megabytes) are read
    /// without an intermediate JSON tree of their members. Throws the JSON reader's errors
    /// (`nlohmann::json::exception`), like `from_json`.
    static SignedEnvelope decode(const QByteArray &data);

    friend bool operator==(const SignedEnvelope &, const SignedEnvelope &) = default;
};

void to_json(nlohmann::json &json, const SignedEnvelope &envelope);
/// Both members are required; other members are ignored. Throws the JSON reader's errors.
void from_json(const nlohmann::json &json, SignedEnvelope &envelope);

} // namespace kiv
