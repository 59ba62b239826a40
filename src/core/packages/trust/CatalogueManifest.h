#pragma once

#include <cstdint>
#include <set>

#include <QByteArray>
#include <QDateTime>

#include <nlohmann/json.hpp>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/packages/trust/JsonDecoding.h"
#include "core/packages/trust/SignedCatalogue.h"

namespace kiv {

/// What every catalogue manifest shares: the header members and a "packages" array of the
/// catalogue's own entries, in catalogue order. `Manifest` is a catalogue's manifest record
/// (schemaVersion, generatedAt, expiresAt, packages). Include from source files only.
namespace CatalogueManifest {

template <typename Manifest> void toJson(nlohmann::json &json, const Manifest &manifest)
{
    json = nlohmann::json{
        {"schemaVersion", manifest.schemaVersion},
        {"generatedAt", manifest.generatedAt},
        {"expiresAt", manifest.expiresAt},
        {"packages", manifest.packages},
    };
}

template <typename Manifest> void fromJson(const nlohmann::json &json, Manifest &manifest)
{
    manifest.schemaVersion = JsonDecoding::integer(json, "schemaVersion");
    manifest.generatedAt = JsonDecoding::string(json, "generatedAt");
    manifest.expiresAt = JsonDecoding::string(json, "expiresAt");
    const nlohmann::json &packages = json.at("packages");
    if (!packages.is_array()) {
        throw nlohmann::json::type_error::create(302, "packages must be an array", &packages);
    }
    manifest.packages.clear();
    manifest.packages.reserve(packages.size());
    for (const nlohmann::json &package : packages) {
        manifest.packages.push_back(package.get<typename decltype(manifest.packages)::value_type>());
    }
}

/// Verifies the envelope's signature, decodes its manifest and checks the header. The catalogue
/// then checks its own entries. Throws KIVError with the rules' sentences, or the JSON reader's
/// error for a payload that cannot be decoded.
template <typename Manifest>
Manifest verified(const QByteArray &envelope, const QByteArray &publicKey, const QDateTime &now,
                  bool requireFresh, const SignedCatalogue::Rules &rules)
{
    const QByteArray payload = SignedCatalogue::verifiedPayload(envelope, publicKey, rules);
    Manifest manifest = nlohmann::json::parse(payload.constBegin(), payload.constEnd()).get<Manifest>();
    const SignedCatalogue::Header header{
        .schemaVersion = manifest.schemaVersion,
        .generatedAt = manifest.generatedAt,
        .expiresAt = manifest.expiresAt,
        .packageCount = static_cast<std::int64_t>(manifest.packages.size()),
    };
    SignedCatalogue::checkHeader(header, now, requireFresh, rules);
    return manifest;
}

/// Whether a package that repeats another is reported as a duplicate before or after its own rule
/// is applied, when it breaks both: each catalogue keeps its own order.
enum class DuplicateOrder
{
    duplicateFirst,
    ruleFirst,
};

/// `verified`, then every package through `validate` (the catalogue's package rule) and no two
/// packages with the same id or the same `buildOf` (what makes two builds the same build).
/// Throws KIVError with the rules' duplicate sentence or the package rule's sentence.
template <typename Manifest, typename BuildOf, typename Validate>
Manifest verifiedPackages(const QByteArray &envelope, const QByteArray &publicKey, const QDateTime &now,
                          bool requireFresh, const SignedCatalogue::Rules &rules, DuplicateOrder order,
                          BuildOf buildOf, Validate validate)
{
    Manifest manifest = verified<Manifest>(envelope, publicKey, now, requireFresh, rules);
    std::set<QString> ids;
    std::set<QString> builds;
    for (const auto &package : manifest.packages) {
        if (order == DuplicateOrder::ruleFirst) {
            validate(package);
        }
        if (!ids.insert(package.id).second || !builds.insert(buildOf(package)).second) {
            throw KIVError(rules.duplicateMessage);
        }
        if (order == DuplicateOrder::duplicateFirst) {
            validate(package);
        }
    }
    return manifest;
}

} // namespace CatalogueManifest
} // namespace kiv
