#pragma once

#include <optional>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include <QString>

#include "core/software/ServiceKind.h"

namespace kiv {

/// One local service a project declares in its manifest: which kind, which of the offered
/// versions, which database inside it, and whether it starts by itself, under the short `id` that
/// the manifest's environment references name. Identity is `id`; equality takes every field.
struct ProjectServiceSpecification
{
    QString id;
    ServiceKind kind = ServiceKind::mysql;
    QString version = QStringLiteral("Default");
    std::optional<QString> database;
    bool autoStart = false;

    /// Throws KIVError with the first rule the entry breaks.
    void validate() const;
    /// The connection facts references to this entry may name: always host, port and url, and
    /// database, credentials, an API key or the SMTP port where the kind and entry have them.
    std::set<QString> placeholderFields() const;

    friend bool operator==(const ProjectServiceSpecification &,
                           const ProjectServiceSpecification &) = default;
};

/// "id", "kind", "version", "database" when set, "autoStart".
void to_json(nlohmann::json &json, const ProjectServiceSpecification &service);
/// Refuses keys an entry does not support (KIVError) before reading any value, reads the five
/// fields with their defaults (ProjectDecodingError for a missing or mistyped value or an unknown
/// kind), then validates.
void from_json(const nlohmann::json &json, ProjectServiceSpecification &service);

} // namespace kiv
