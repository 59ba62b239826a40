#include "core/packages/services/PrebuiltServicePackage.h"

#include <algorithm>
#include <set>

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/foundation/AsciiText.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/packages/trust/CatalogueFields.h"
#include "core/packages/trust/CatalogueManifest.h"
#include "core/packages/trust/JsonDecoding.h"
#include "core/software/RuntimeFamily.h"
#include "platform/host/HostPlatform.h"

namespace kiv::PrebuiltServiceDownload {

namespace {

constexpr qsizetype longestSafePath = 1'023;
constexpr std::int64_t largestArchive = 2'147'483'648;
constexpr std::size_t largestFileCount = 100'000;
constexpr qsizetype largestAliasCount = 16;
constexpr std::size_t largestClientCount = 32;

const QString invalidPackage = QStringLiteral("The KIV service catalog contains an invalid package.");
const QString inconsistentLine =
    QStringLiteral("The service package has an inconsistent database compatibility line.");
const QString missingExtensions =
    QStringLiteral("The PostgreSQL package is missing its declared extension resources.");
const QString conflictingPaths = QStringLiteral("The service package contains conflicting file paths.");

const QRegularExpression &releasePattern()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9._+\\-]{0,95}")));
    return pattern;
}

const QRegularExpression &aliasPattern()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+(\\.[0-9]+){0,2}")));
    return pattern;
}

const QRegularExpression &minioReleasePattern()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("RELEASE\\.[0-9TZ:.-]+")));
    return pattern;
}

const QRegularExpression &numericReleasePattern()
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9]+\\.[0-9]+(?:\\.[0-9]+)?(?:-[A-Za-z0-9.-]+)?")));
    return pattern;
}

const QRegularExpression &orderedVersionPattern()
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9]+(?:\\.[0-9]+)*(?:-[A-Za-z0-9.-]+)?(?:\\+[A-Za-z0-9.-]+)?")));
    return pattern;
}

/// Two runs of digits compared by value, however long.
std::weak_ordering compareDigits(QStringView first, QStringView second)
{
    const auto significant = [](QStringView digits) {
        qsizetype start = 0;
        while (start < digits.size() - 1 && digits[start] == u'0') {
            ++start;
        }
        return digits.sliced(start);
    };
    first = significant(first);
    second = significant(second);
    if (first.size() != second.size()) {
        return first.size() <=> second.size();
    }
    const int compared = first.compare(second);
    return compared <=> 0;
}

struct VersionParts
{
    QList<QStringView> core;
    std::optional<QList<QStringView>> prerelease;
};

std::optional<VersionParts> versionParts(const QString &version)
{
    if (!CatalogueFields::matchesWhole(orderedVersionPattern(), version)) {
        return std::nullopt;
    }
    QStringView text(version);
    if (const qsizetype plus = text.indexOf(u'+'); plus >= 0) {
        text = text.first(plus);
    }
    VersionParts parts;
    const qsizetype dash = text.indexOf(u'-');
    parts.core = (dash >= 0 ? text.first(dash) : text).split(u'.');
    if (dash >= 0) {
        parts.prerelease = text.sliced(dash + 1).split(u'.', Qt::SkipEmptyParts);
    }
    return parts;
}

std::weak_ordering comparePrereleasePart(QStringView first, QStringView second)
{
    const bool firstNumeric = isAsciiDigits(first);
    const bool secondNumeric = isAsciiDigits(second);
    if (firstNumeric && secondNumeric) {
        return compareDigits(first, second);
    }
    if (firstNumeric != secondNumeric) {
        return firstNumeric ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    return first.compare(second) <=> 0;
}

/// The package tests that end with the generic invalid-package sentence.
bool passesPackageRule(const Package &package)
{
    if (!CatalogueFields::isPackageID(package.id) || package.recipe != 1) {
        return false;
    }
    if (!CatalogueFields::matchesWhole(releasePattern(), package.version) ||
        !CatalogueFields::matchesWhole(releasePattern(), package.compatibilityLine)) {
        return false;
    }
    if (package.architecture != QLatin1StringView("x86_64") &&
        package.architecture != QLatin1StringView("arm64")) {
        return false;
    }
    if (!CatalogueFields::isMinimumSystemVersion(package.minimumMacOS)) {
        return false;
    }
    if (package.aliases.isEmpty() || package.aliases.size() > largestAliasCount) {
        return false;
    }
    std::set<QString> aliases;
    for (const QString &alias : package.aliases) {
        if (!aliases.insert(alias).second || (alias != QLatin1StringView("Default") &&
                                              !CatalogueFields::matchesWhole(aliasPattern(), alias))) {
            return false;
        }
    }
    const Package::Archive &archive = package.archive;
    if (!safePath(archive.path) || !archive.path.startsWith(QLatin1StringView("releases/services/")) ||
        !archive.path.endsWith(QLatin1StringView(".tar.gz"))) {
        return false;
    }
    if (!CatalogueFields::isDigest(archive.sha256) || archive.size < 1 || archive.size > largestArchive) {
        return false;
    }
    if (!safePath(package.executable) ||
        package.executable != QStringLiteral("bin/") + executableName(package.kind)) {
        return false;
    }
    // The count is bounded before any path is examined.
    if (package.files.empty() || package.files.size() > largestFileCount) {
        return false;
    }
    for (const auto &[path, digest] : package.files) {
        if (!safePath(path) || !CatalogueFields::isDigest(digest)) {
            return false;
        }
    }
    if (!package.files.contains(package.executable)) {
        return false;
    }
    const auto licence = package.files.lower_bound(QStringLiteral("licenses/"));
    if (licence == package.files.end() || !licence->first.startsWith(QLatin1StringView("licenses/"))) {
        return false;
    }
    if (package.clients) {
        if (package.clients->size() > largestClientCount) {
            return false;
        }
        for (const auto &[name, path] : *package.clients) {
            if (!CatalogueFields::isPackageID(name) || !safePath(path) ||
                !path.startsWith(QLatin1StringView("bin/")) || !package.files.contains(path)) {
                return false;
            }
        }
    }
    return !package.postgresExtensions || package.kind == ServiceKind::postgresql;
}

bool carriesExtensionResources(const Package &package)
{
    static const QStringList allowed{QStringLiteral("postgis"), QStringLiteral("pgrouting"),
                                     QStringLiteral("vector")};
    std::set<QString> seen;
    for (const QString &extension : *package.postgresExtensions) {
        if (!allowed.contains(extension) || !seen.insert(extension).second) {
            return false;
        }
        const QString controlFile = QStringLiteral("/extension/") + extension + QStringLiteral(".control");
        const auto carries = std::any_of(package.files.begin(), package.files.end(), [&](const auto &entry) {
            return entry.first.startsWith(QLatin1StringView("share/")) && entry.first.endsWith(controlFile);
        });
        if (!carries) {
            return false;
        }
    }
    return true;
}

/// True when some file path is also the folder of another, which no tree can hold.
bool hasConflictingPaths(const std::map<QString, QString> &files)
{
    for (const auto &[path, digest] : files) {
        for (qsizetype slash = path.indexOf(u'/'); slash >= 0; slash = path.indexOf(u'/', slash + 1)) {
            if (files.contains(path.first(slash))) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

void to_json(nlohmann::json &json, const Package &package)
{
    json = nlohmann::json{
        {"id", package.id},
        {"recipe", package.recipe},
        {"kind", rawValue(package.kind)},
        {"version", package.version},
        {"compatibilityLine", package.compatibilityLine},
        {"aliases", JsonDecoding::stringArray(package.aliases)},
        {"architecture", package.architecture},
        {"minimumMacOS", package.minimumMacOS},
        {"archive", package.archive},
        {"executable", package.executable},
        {"files", JsonDecoding::stringObject(package.files)},
    };
    if (package.postgresExtensions) {
        json["postgresExtensions"] = JsonDecoding::stringArray(*package.postgresExtensions);
    }
    if (package.clients) {
        json["clients"] = JsonDecoding::stringObject(*package.clients);
    }
}

void from_json(const nlohmann::json &json, Package &package)
{
    package.id = JsonDecoding::string(json, "id");
    package.recipe = JsonDecoding::integer(json, "recipe");
    const QString kind = JsonDecoding::string(json, "kind");
    const std::optional<ServiceKind> knownKind = serviceKindFromRawValue(kind);
    if (!knownKind) {
        JsonDecoding::throwDataCorrupted("The service package kind " + kind.toStdString() + " is unknown.");
    }
    package.kind = *knownKind;
    package.version = JsonDecoding::string(json, "version");
    package.compatibilityLine = JsonDecoding::string(json, "compatibilityLine");
    package.aliases = JsonDecoding::strings(json, "aliases");
    package.architecture = JsonDecoding::string(json, "architecture");
    package.minimumMacOS = JsonDecoding::string(json, "minimumMacOS");
    package.archive = json.at("archive").get<Package::Archive>();
    package.executable = JsonDecoding::string(json, "executable");
    package.files = JsonDecoding::stringMap(json, "files");
    // Optional members: absent and null both mean "not given".
    const auto extensions = json.find("postgresExtensions");
    package.postgresExtensions.reset();
    if (extensions != json.end() && !extensions->is_null()) {
        package.postgresExtensions = JsonDecoding::strings(json, "postgresExtensions");
    }
    const auto clients = json.find("clients");
    package.clients.reset();
    if (clients != json.end() && !clients->is_null()) {
        package.clients = JsonDecoding::stringMap(json, "clients");
    }
}

void to_json(nlohmann::json &json, const Manifest &manifest)
{
    CatalogueManifest::toJson(json, manifest);
}

void from_json(const nlohmann::json &json, Manifest &manifest)
{
    CatalogueManifest::fromJson(json, manifest);
}

bool safePath(QStringView path)
{
    return CatalogueFields::isSafeRelativePath(path, longestSafePath);
}

void validate(const Package &package)
{
    if (!passesPackageRule(package)) {
        throw KIVError(invalidPackage);
    }
    if (compatibilityLine(package.version, package.kind) != package.compatibilityLine) {
        throw KIVError(inconsistentLine);
    }
    if (package.postgresExtensions && !carriesExtensionResources(package)) {
        throw KIVError(missingExtensions);
    }
    if (hasConflictingPaths(package.files)) {
        throw KIVError(conflictingPaths);
    }
}

QString compatibilityLine(const QString &version, ServiceKind kind)
{
    if (kind == ServiceKind::minio) {
        if (!CatalogueFields::matchesWhole(minioReleasePattern(), version)) {
            throw KIVError(QStringLiteral("The MinIO release identifier is invalid."));
        }
        return version;
    }
    if (!CatalogueFields::matchesWhole(numericReleasePattern(), version)) {
        throw KIVError(QStringLiteral("The service release identifier is invalid."));
    }
    const QStringView release =
        QStringView(version).first(version.contains(u'-') ? version.indexOf(u'-') : version.size());
    const QList<QStringView> parts = release.split(u'.');
    const qsizetype kept = (kind == ServiceKind::postgresql || kind == ServiceKind::mailpit) ? 1 : 2;
    QString line;
    for (qsizetype index = 0; index < kept && index < parts.size(); ++index) {
        if (index > 0) {
            line += u'.';
        }
        line += parts[index];
    }
    return line;
}

std::weak_ordering compareVersions(const QString &first, const QString &second)
{
    const std::optional<VersionParts> left = versionParts(first);
    const std::optional<VersionParts> right = versionParts(second);
    if (!left || !right) {
        // Mixing the two orders would break transitivity (1.0 < 1.0- < 1.0.0 while 1.0 equals
        // 1.0.0), which leaves sorts undefined; an identifier of another form sorts below every
        // version, so it never passes for the newest release.
        if (left || right) {
            return left ? std::weak_ordering::greater : std::weak_ordering::less;
        }
        return compareNumericText(first, second);
    }
    static const QString zero = QStringLiteral("0");
    const qsizetype coreLength = std::max(left->core.size(), right->core.size());
    for (qsizetype index = 0; index < coreLength; ++index) {
        const QStringView a = index < left->core.size() ? left->core[index] : QStringView(zero);
        const QStringView b = index < right->core.size() ? right->core[index] : QStringView(zero);
        if (const std::weak_ordering order = compareDigits(a, b); order != 0) {
            return order;
        }
    }
    if (!left->prerelease || !right->prerelease) {
        if (!left->prerelease && !right->prerelease) {
            return std::weak_ordering::equivalent;
        }
        // A release follows its prereleases.
        return left->prerelease ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    const QList<QStringView> &a = *left->prerelease;
    const QList<QStringView> &b = *right->prerelease;
    for (qsizetype index = 0; index < std::min(a.size(), b.size()); ++index) {
        if (const std::weak_ordering order = comparePrereleasePart(a[index], b[index]); order != 0) {
            return order;
        }
    }
    return a.size() <=> b.size();
}

bool compatible(const Package &package, const QString &architecture, const QString &osVersion)
{
    return CatalogueFields::runsOn(package.architecture, package.minimumMacOS, architecture, osVersion);
}

bool compatible(const Package &package, const HostPlatform &host)
{
    return CatalogueFields::runsOn(package.architecture, package.minimumMacOS, host);
}

} // namespace kiv::PrebuiltServiceDownload
