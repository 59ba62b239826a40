#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include <QString>
#include <QStringList>

#include "core/sites/Site.h"

namespace kiv {

/// The validated content of a project's custom driver file: how the project wants to be served
/// (PHP or static, document root, front controller, fallback, log files, a few facts). The file
/// is written by the user and only read here; it can declare nothing that runs.
struct SiteDriverConfiguration
{
    static inline const QString filename = QStringLiteral("kiv-driver.json");
    static inline const QString legacyFilename = QStringLiteral("marlo-driver.json");

    std::int64_t schemaVersion = 1;
    QString name;
    /// `php` or `staticSite`.
    SiteKind kind = SiteKind::php;
    /// Relative to the project; "." is the project folder itself.
    QString documentRoot;
    QString frontController = QStringLiteral("index.php");
    bool spaFallback = false;
    QStringList logs;
    std::map<QString, QString> application;

    /// The driver file of a project folder: "kiv-driver.json" when it exists, else
    /// "marlo-driver.json" when that exists, else the path "kiv-driver.json" would have.
    static QString file(const QString &folder);

    /// None when the folder has no driver file; the validated configuration when it has a valid
    /// one. Throws KIVError for a file that breaks a rule, and the platform's or JSON reader's own
    /// error when the file cannot be read or parsed. The driver file itself is never followed
    /// through a link, and every path it names must stay inside the project.
    static std::optional<SiteDriverConfiguration> read(const QString &folder);

    /// The configuration as a detected driver (framework `custom`).
    SiteDriver driver() const;
    /// `site` with the kind, document root (as written, "." included), front controller and
    /// fallback of this configuration.
    Site applying(const Site &site) const;

    friend bool operator==(const SiteDriverConfiguration &, const SiteDriverConfiguration &) = default;
};

} // namespace kiv
