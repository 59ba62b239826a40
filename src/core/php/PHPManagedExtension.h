#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QString>

namespace kiv {

struct PHPConfigurationProfile;

/// One extension line of a runtime's own ini files, taken over by KIV: the line becomes a
/// comment in the profile's copy, and the module is loaded again from `extensions/<id>.ini`, a
/// file KIV can switch on and off without touching the copied files. Stored in the profile's
/// `extensions.json` under the field names.
struct PHPManagedExtension
{
    QString id;   ///< file base name; extraction makes 24 hex digits of the path's SHA-256
    QString name; ///< the module's base name in lower case ("opcache")
    QString path; ///< the module file's absolute path
    bool zend = false;
    bool enabled = false;

    /// The text of `extensions/<id>.ini`: a "; Managed by KIV." line and the load line, behind
    /// "; " when the record is disabled.
    QString configurationText() const;
    /// Writes `configurationText()` privately into the profile's `extensions` folder, replacing a
    /// file of the same name. Throws the platform's error.
    void writeConfiguration(const PHPConfigurationProfile &profile) const;
    /// Where `writeConfiguration` writes.
    QString configurationPath(const PHPConfigurationProfile &profile) const;

    /// Ini text with its extension lines taken over, and the records of those lines.
    struct Extraction
    {
        QString text;
        std::vector<PHPManagedExtension> extensions;
    };

    /// Turns every `extension=` and `zend_extension=` line of `text` into a comment line and
    /// describes it as a record; a module without a folder lies in `extensionDirectory`, a name
    /// without ".so" gets it. Line ends (carriage returns included) stay as they were. Xdebug and
    /// SPX, set up per site, and modules of the foreign PHP tool start disabled. Throws KIVError
    /// "A PHP extension uses an unsupported dynamic path. Use a fixed extension path in a copy of
    /// its configuration." for a value holding a quote, NUL or "$".
    static Extraction extract(const QString &text, const QString &extensionDirectory);

    /// False when `path`, links resolved, lies in a folder of the foreign local PHP tool.
    static bool isIndependent(const QString &path);

    friend bool operator==(const PHPManagedExtension &, const PHPManagedExtension &) = default;
};

void to_json(nlohmann::json &json, const PHPManagedExtension &extension);
/// All five keys are required; others are ignored.
void from_json(const nlohmann::json &json, PHPManagedExtension &extension);

} // namespace kiv
