#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "core/foundation/UnknownMembers.h"

namespace kiv {

/// The longest site name, in perceived characters, that a site may be given or linked under.
inline constexpr qsizetype maximumSiteNameLength = 120;

class JsonPullReader;
class StoredJsonWriter;

/// How a site is served. The raw values are stored in `sites.json` and never change.
enum class SiteKind
{
    laravel,
    php,
    staticSite,
    node,
    proxy,
};

/// Every kind, in the order above.
const std::array<SiteKind, 5> &allSiteKinds();
/// "laravel", "php", "staticSite", "node", "proxy".
QString rawValue(SiteKind kind);
/// Exact, case-sensitive match of a raw value.
std::optional<SiteKind> siteKindFromRawValue(const QString &rawValue);
/// "Laravel", "PHP", "Static", "Node.js", "Proxy".
QString label(SiteKind kind);
/// The name of the symbol image the pages show beside the kind.
QString symbol(SiteKind kind);

/// Where a site's HTTPS certificate comes from: made by the local authority or imported.
enum class SiteCertificateSource
{
    generated,
    custom,
};

QString rawValue(SiteCertificateSource source);
std::optional<SiteCertificateSource> siteCertificateSourceFromRawValue(const QString &rawValue);

/// The web frameworks detection recognises; the raw value is the case name.
enum class SiteFramework
{
    laravel,
    statamic,
    october,
    symfony,
    wordpress,
    phpMyAdmin,
    bedrock,
    drupal,
    craft,
    slim,
    cakePHP,
    codeIgniter,
    laminas,
    zend,
    contao,
    expressionEngine,
    jigsaw,
    joomla,
    kirby,
    magento2,
    sculpin,
    generic,
    custom,
};

const std::array<SiteFramework, 23> &allSiteFrameworks();
QString rawValue(SiteFramework framework);
std::optional<SiteFramework> siteFrameworkFromRawValue(const QString &rawValue);
/// "Laravel", "October CMS", "Magento 2", "PHP" for `generic`, "Custom Driver" for `custom` ...
QString label(SiteFramework framework);

/// How a detected project is served: from framework detection or from the project's own
/// driver file (framework `custom`; only those set `name`, the fallback, logs and facts).
struct SiteDriver
{
    SiteFramework framework = SiteFramework::generic;
    /// Relative to the project folder; none means the project folder itself.
    std::optional<QString> documentRoot;
    QString frontController = QStringLiteral("index.php");
    SiteKind kind = SiteKind::php;
    std::optional<QString> name;
    bool spaFallback = false;
    QStringList logPaths;
    std::map<QString, QString> applicationInfo;

    /// `name` when present, else the framework's label.
    QString label() const;

    friend bool operator==(const SiteDriver &, const SiteDriver &) = default;
};

/// The run state of a site; kept in memory only.
class SiteState
{
public:
    enum class Phase
    {
        failed,
        stopped,
        starting,
        running,
    };

    static SiteState stopped() { return SiteState(Phase::stopped); }
    static SiteState starting() { return SiteState(Phase::starting); }
    static SiteState running() { return SiteState(Phase::running); }
    static SiteState failed(QString message);

    Phase phase() const { return m_phase; }
    /// "Stopped", "Starting", "Running", "Needs attention".
    QString label() const;
    bool isRunning() const { return m_phase == Phase::running; }
    /// Why the site failed; none in every other phase.
    std::optional<QString> error() const;

    friend bool operator==(const SiteState &, const SiteState &) = default;

private:
    explicit SiteState(Phase phase, QString message = {});
    Phase m_phase = Phase::stopped;
    QString m_message;
};

/// The persisted description of one local site: a project folder (for a proxy site, a private
/// folder and a loopback target) served on its own loopback port under `.test` names. A plain
/// value; limits on its fields are checked where records are created or changed, never here.
struct Site
{
    QUuid id;
    QString name;
    /// Absolute path of the project folder (of the private folder for a proxy site).
    QString path;
    SiteKind kind = SiteKind::php;
    SiteCertificateSource certificateSource = SiteCertificateSource::generated;
    std::int64_t port = 0;
    std::optional<QString> phpVersion;
    std::optional<QString> nodeVersion;
    QStringList aliases;
    std::optional<QString> proxyTarget;
    /// A loopback name ("localhost", "my-app.localhost") or a `.test` name, as entered.
    QString localHost = QStringLiteral("localhost");
    std::optional<std::int64_t> httpsPort;
    QString nodeScript = QStringLiteral("dev");
    QDateTime createdAt;
    std::optional<QString> customDocumentRoot;
    QString frontController = QStringLiteral("index.php");
    std::map<QString, QString> responseHeaders;
    std::optional<QString> group;
    std::int64_t phpWorkers = 4;
    std::optional<QString> debugExtensionPath;
    std::optional<QString> spxExtensionPath;
    /// Members of the stored record this version does not know, written back by every save.
    UnknownMembers unknownMembers;
    // The flags together after the wider members: one between two of those is padded to eight
    // bytes, and a record is kept per site.
    bool isFavorite = false;
    bool httpsEnabled = false;
    bool spaFallback = false;
    bool directoryListing = false;
    bool debugEnabled = false;
    bool automaticDebugging = false;
    bool detectPhpStormBreakpoints = false;
    bool profileEnabled = false;
    bool spxEnabled = false;

    /// The project folder as a `file:///path/` URL.
    QString directoryURL() const;
    /// The site's direct address: scheme by `httpsEnabled`, `localHost` exactly as stored and the
    /// HTTPS port when there is one; `originURL()` when that text is no valid URL.
    QString localURL() const;
    /// "http://127.0.0.1:<port>", where the site's own server listens.
    QString originURL() const;
    /// The folder that is served. Reads the disk for PHP sites (is there a `public/index.php`?).
    QString documentRoot() const;

    /// The main `.test` name: `localHost` when it is a valid `.test` name, else one made from
    /// the name (or from the identifier when the name gives no label).
    QString preferredHostname() const;
    /// `preferredHostname()` first, then the valid aliases in normal form, without duplicates.
    QStringList hostnames() const;
    /// Whether `host` is one of `hostnames()`, mostly without working them out: cheap enough to
    /// ask of every site.
    bool hasHostname(const QString &host) const;

    /// Detection run on the project folder now; none for Node.js and proxy sites.
    std::optional<SiteDriver> driver() const;
    std::optional<SiteFramework> framework() const;
    /// What the site runs: "Node.js", "Proxy", a custom driver's name, a framework's label, or
    /// the kind's label when nothing was detected.
    QString frameworkLabel() const;

    friend bool operator==(const Site &, const Site &) = default;
};

/// Writes every field, leaving out the optional ones that hold none.
void to_json(nlohmann::json &json, const Site &site);
/// The same record written as one object straight into a stored file.
void writeStored(StoredJsonWriter &writer, const Site &site);
/// Lenient in what may be absent (absent or null takes the default, unknown keys are kept in
/// `unknownMembers`),
/// strict in what is present: a missing required key, a value of another JSON type or an
/// unknown kind or certificate source throws KIVError. A missing `createdAt` becomes now.
void from_json(const nlohmann::json &json, Site &site);

/// Builds a Site from its stored members one at a time, by the rules of `from_json`, for readers
/// that stream a large file instead of holding it as one document.
class SiteRecordReader
{
public:
    /// Takes the member `key`; a null value of a known key counts as absent, and a member of an
    /// unknown key is kept as it is.
    /// Throws KIVError for a value the record refuses.
    void member(std::string_view key, const nlohmann::json &value);
    /// The same for the value that comes next in `reader`, which is read whole in every case.
    void member(std::string_view key, JsonPullReader &reader);
    /// The record. Throws KIVError when a required member was missing.
    Site finish();

private:
    template <typename Value> void readMember(std::string_view key, Value &value);
    /// False when the record does not know `key`.
    template <typename Value> bool readOptionalMember(std::string_view key, Value &value);

    Site m_site;
    unsigned m_required = 0;
    bool m_hasCreatedAt = false;
};

/// What a site of `kind` runs, given the driver found for its folder: "Node.js" and "Proxy" for
/// those kinds, else the driver's label, else the kind's label.
QString frameworkLabel(SiteKind kind, const std::optional<SiteDriver> &driver);

} // namespace kiv
