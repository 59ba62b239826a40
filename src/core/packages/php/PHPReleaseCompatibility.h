#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QStringList>

namespace kiv {

/// What a KIV PHP package of one version must offer beyond PHP itself. The values are fixed in
/// the program: whatever a package declares, in its catalogue entry or in its
/// "licenses/kiv-php-profile.json", must equal what is computed here.
namespace PHPReleaseCompatibility {

/// The compatibility profile of one PHP version. Decoding refuses any object whose keys are not
/// exactly the six fields; it does not judge the values (comparing with `profile()` does).
struct Profile
{
    qint64 schemaVersion = 1;
    QString id;
    QString phpVersion;
    QStringList unsupportedBuiltInModules;
    QStringList unsupportedSharedModules;
    QStringList supportedSharedModules;

    friend bool operator==(const Profile &, const Profile &) = default;
};

void to_json(nlohmann::json &json, const Profile &profile);
/// Throws the JSON reader's errors; a missing or unknown key gives a data error reading
/// "Unknown or missing PHP runtime profile field.".
void from_json(const nlohmann::json &json, Profile &profile);

/// Where a package keeps its profile, relative to the root of its tree.
inline const QString profileFilePath = QStringLiteral("licenses/kiv-php-profile.json");

/// The two kinds of package: KIV's own release build, with a few extra shared modules beside a
/// PHP that has the rest built in; and Debian's PHP packages as Debian builds them, where nearly
/// every extension is a shared module that PHP loads only when told to.
enum class Build
{
    release,
    debian,
};

/// The profile id of a Debian build, and the one PHP release line Debian's modules are known for.
inline const QString debianProfileID = QStringLiteral("debian-php-8.2-v1");
inline const QString debianReleaseLine = QStringLiteral("8.2");

/// The build a package or runtime declares with its profile: Debian's when the profile carries
/// Debian's id, KIV's release build otherwise (a stable release build may declare none).
Build buildOf(const std::optional<Profile> &declared);

/// True for a module of Debian's build that Debian ships in a package of its own rather than in
/// PHP's common package (redis, xdebug, mysqli ...): a Debian build made where that package is
/// not installed may leave it out, and says so in its profile.
bool isOptionalDebianModule(const QString &name);

/// The modules a Debian build's declared profile leaves out: its unsupported shared modules beyond
/// those Debian never builds. None for the release build or when nothing is declared.
std::set<QString> leftOutModules(const std::optional<Profile> &declared);

/// Module name to the exact module version expected in a package of `version`, without the
/// Debian build's `leftOut` modules.
std::map<QString, QString> moduleVersions(const QString &version, Build build = Build::release,
                                          const std::set<QString> &leftOut = {});
/// Modules normally built in that a package of `version` cannot offer.
std::set<QString> unavailableBuiltInModules(const QString &version);
/// The whole profile of `version`; any text gets one (a text that is no PHP version gets the
/// full profile). A Debian build's `leftOut` modules move from its supported shared modules to its
/// unsupported ones.
Profile profile(const QString &version, Build build = Build::release, const std::set<QString> &leftOut = {});

/// One shared module and how PHP loads it.
struct ModuleLoad
{
    QString name;         ///< the module file's base name ("opcache")
    QString reportedName; ///< the extension's name as PHP reports it ("Zend OPcache")
    bool zend = false;    ///< loaded with zend_extension=

    friend bool operator==(const ModuleLoad &, const ModuleLoad &) = default;
};
/// The build's modules in the order PHP must load them: a module that needs another comes after
/// it (Debian's load priorities, then names). The release build's modules need none of each other
/// and come by name. The Debian build's `leftOut` modules are not among them.
std::vector<ModuleLoad> loadOrder(const QString &version, Build build, const std::set<QString> &leftOut = {});
/// The ini directive that loads `module` from `file`: "zend_extension=<file>" or
/// "extension=<file>".
QString loadDirective(const ModuleLoad &module, const QString &file);
/// "-d" and the load directive of each module of `files` (module name to file), in the build's
/// load order; names the build does not have are left out.
QStringList loadArguments(const QString &version, Build build, const std::map<QString, QString> &files);

} // namespace PHPReleaseCompatibility
} // namespace kiv
