#pragma once

#include <optional>

#include <QString>

#include "core/routing/WebTool.h"

namespace kiv {

/// The receipt `<executable>.version.json` that the installer writes beside a verified tool:
/// {"schemaVersion":1,"tool":...,"version":...,"identity":{...}} as compact JSON. It is believed
/// only while the executable is still the very file it was written for.
namespace WebToolVersionMetadata {

/// The receipt's path for `executable`.
QString receiptPath(const QString &executable);

/// Records `version` for the tool at `executable`. Throws KIVError when the version is no release
/// or the executable is not a regular file (a link included), or the file-writing error.
void save(WebTool tool, const QString &version, const QString &executable);

/// The recorded release version, or none for a missing, linked, foreign or outdated receipt.
std::optional<QString> load(WebTool tool, const QString &executable);

} // namespace WebToolVersionMetadata
} // namespace kiv
