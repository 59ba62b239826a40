#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>

#include "core/software/RuntimeFamily.h"

namespace kiv {

/// The source word of the runtimes KIV installed itself under `<root>/runtimes/`. Every other
/// source ("Homebrew", "System") marks a runtime KIV only found.
inline const QString managedRuntimeSource = QStringLiteral("KIV");

/// One installed or discovered runtime, identified by its executable path.
struct RuntimeInstallation
{
    RuntimeFamily family = RuntimeFamily::php;
    QString version;
    QString executablePath; ///< absolute path of the main program; may be a symbolic link
    QString source;         ///< "KIV", "Homebrew" or "System"
    bool isDefault = false; ///< the family's launcher in `<root>/bin` points at this program

    /// The record with `source` normalised: the sibling product's word "Marlo" becomes "KIV", so
    /// no runtime is ever labelled with the sibling's name.
    static RuntimeInstallation make(RuntimeFamily family, QString version, QString executablePath,
                                    QString source, bool isDefault = false);

    const QString &id() const { return executablePath; }
    bool isPrerelease() const { return isPrereleaseVersion(family, version); }
    bool isManaged() const { return source == managedRuntimeSource; }

    friend bool operator==(const RuntimeInstallation &, const RuntimeInstallation &) = default;
};

/// "KIV" for exactly "Marlo", anything else unchanged.
QString normalizedRuntimeSource(const QString &source);

/// True for a PHP version text (`PHPRuntimeVersion`) and for three dot-separated numbers
/// optionally followed by "-" or "+" and a run of letters, digits and dots.
bool isValidRuntimeVersion(const QString &version);

/// The five keys "executablePath", "family", "isDefault", "source", "version".
void to_json(nlohmann::json &json, const RuntimeInstallation &installation);
/// "isDefault" may be missing or null (false); the other four are required strings. The source
/// is normalised as by `make`. Throws the JSON library's error or KIVError for an unknown family.
void from_json(const nlohmann::json &json, RuntimeInstallation &installation);

} // namespace kiv
