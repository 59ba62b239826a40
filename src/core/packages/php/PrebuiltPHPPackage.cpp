#include "core/packages/php/PrebuiltPHPPackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <QDir>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"
#include "core/packages/trust/CatalogueFields.h"
#include "core/packages/trust/CatalogueManifest.h"
#include "core/packages/trust/JsonDecoding.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeFamily.h"
#include "platform/host/HostPlatform.h"

namespace kiv::PrebuiltPHPDownload {

namespace {

constexpr std::int64_t largestArchive = 256'000'000;
constexpr std::size_t largestFileCount = 4'096;
constexpr qsizetype largestRelativePath = 511;
constexpr qint64 largestProfileFile = 8'192;

const QString invalidPackageMessage =
    QStringLiteral("KIV’s PHP catalog contains an invalid or unsupported package.");
const QString profileMessage =
    QStringLiteral("KIV's PHP package has an unsupported or missing compatibility profile.");
const QString unboundedReceiptMessage =
    QStringLiteral("The PHP compatibility receipt is not a bounded regular file.");
const QString differentReceiptMessage =
    QStringLiteral("The PHP compatibility receipt differs from its signed package profile.");
const QString missingReceiptMessage = QStringLiteral("The PHP package is missing its compatibility receipt.");

/// The package tests that end with the generic invalid-package sentence.
bool passesPackageRule(const Package &package)
{
    if (!CatalogueFields::isPackageID(package.id) || package.recipe != 4) {
        return false;
    }
    const std::optional<PHPRuntimeVersion> version = PHPRuntimeVersion::parse(package.phpVersion);
    if (!version || version->major < 8 || (version->major == 8 && version->minor < 2)) {
        return false;
    }
    if (package.architecture != QLatin1StringView("arm64") &&
        package.architecture != QLatin1StringView("x86_64")) {
        return false;
    }
    if (!CatalogueFields::isMinimumSystemVersion(package.minimumMacOS)) {
        return false;
    }
    const Package::Archive &archive = package.archive;
    if (!isSafeRelativePath(archive.path) || !archive.path.startsWith(QLatin1StringView("releases/php/")) ||
        !archive.path.endsWith(QLatin1StringView(".tar.gz"))) {
        return false;
    }
    if (!CatalogueFields::isDigest(archive.sha256) || archive.size < 1 || archive.size > largestArchive) {
        return false;
    }
    const PHPReleaseCompatibility::Build build = PHPReleaseCompatibility::buildOf(package.runtimeProfile);
    // Debian's module table is known for one release line only.
    if (build == PHPReleaseCompatibility::Build::debian &&
        version->releaseLine() != PHPReleaseCompatibility::debianReleaseLine) {
        return false;
    }
    // A Debian build may leave out only the modules Debian ships in packages of their own; it
    // must then hold exactly the rest.
    const std::set<QString> leftOut = PHPReleaseCompatibility::leftOutModules(package.runtimeProfile);
    if (!std::all_of(leftOut.begin(), leftOut.end(), PHPReleaseCompatibility::isOptionalDebianModule)) {
        return false;
    }
    if (package.modules != PHPReleaseCompatibility::moduleVersions(package.phpVersion, build, leftOut)) {
        return false;
    }
    // The count is bounded before any path is examined.
    if (package.files.size() < package.modules.size() + 4 || package.files.size() > largestFileCount) {
        return false;
    }
    for (const auto &[path, digest] : package.files) {
        if (!isSafeRelativePath(path) || path == QLatin1StringView("receipt.json") ||
            !CatalogueFields::isDigest(digest)) {
            return false;
        }
    }
    if (!package.files.contains(QStringLiteral("bin/php")) ||
        !package.files.contains(QStringLiteral("bin/php-fpm"))) {
        return false;
    }
    qsizetype moduleObjects = 0;
    for (const auto &[path, digest] : package.files) {
        if (path.startsWith(QLatin1StringView("modules/")) && path.endsWith(QLatin1StringView(".so"))) {
            const QString name = path.mid(8, path.size() - 8 - 3);
            if (!package.modules.contains(name)) {
                return false;
            }
            ++moduleObjects;
        }
    }
    if (moduleObjects != static_cast<qsizetype>(package.modules.size())) {
        return false;
    }
    if (package.modules.contains(QStringLiteral("spx")) &&
        !package.files.contains(QStringLiteral("web-ui/index.html"))) {
        return false;
    }
    const auto licence = package.files.lower_bound(QStringLiteral("licenses/"));
    return licence != package.files.end() && licence->first.startsWith(QLatin1StringView("licenses/"));
}

/// The profile file's bytes, read without following a link at its place and only while it stays
/// a regular file of at most 8,192 bytes.
QByteArray readProfileFile(const QString &path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat status = {};
    if (lstat(nativePath.constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode) || status.st_size > largestProfileFile) {
        throw KIVError(unboundedReceiptMessage);
    }
    // The file may have been swapped since the status above: never block on a pipe, and judge
    // the type of what was opened.
    const FileDescriptor file(open(nativePath.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        if (errno == ELOOP) {
            throw KIVError(unboundedReceiptMessage);
        }
        throwSystemError(errno, path);
    }
    if (fstat(file.get(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode) || status.st_size > largestProfileFile) {
        throw KIVError(unboundedReceiptMessage);
    }
    // One byte past the limit, so a file that grew after the check is still refused.
    QByteArray content = file.readUpTo(largestProfileFile + 1, path, status.st_size);
    if (content.size() > largestProfileFile) {
        throw KIVError(unboundedReceiptMessage);
    }
    return content;
}

} // namespace

void to_json(nlohmann::json &json, const Package &package)
{
    json = nlohmann::json{
        {"id", package.id},
        {"recipe", package.recipe},
        {"phpVersion", package.phpVersion},
        {"architecture", package.architecture},
        {"minimumMacOS", package.minimumMacOS},
        {"archive", package.archive},
        {"modules", JsonDecoding::stringObject(package.modules)},
        {"files", JsonDecoding::stringObject(package.files)},
    };
    if (package.runtimeProfile) {
        json["runtimeProfile"] = *package.runtimeProfile;
    }
}

void from_json(const nlohmann::json &json, Package &package)
{
    package.id = JsonDecoding::string(json, "id");
    package.recipe = JsonDecoding::integer(json, "recipe");
    package.phpVersion = JsonDecoding::string(json, "phpVersion");
    package.architecture = JsonDecoding::string(json, "architecture");
    package.minimumMacOS = JsonDecoding::string(json, "minimumMacOS");
    package.archive = json.at("archive").get<Package::Archive>();
    package.modules = JsonDecoding::stringMap(json, "modules");
    package.files = JsonDecoding::stringMap(json, "files");
    const auto profile = json.find("runtimeProfile");
    if (profile != json.end() && !profile->is_null()) {
        package.runtimeProfile = profile->get<PHPReleaseCompatibility::Profile>();
    } else {
        package.runtimeProfile.reset();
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

bool isSafeRelativePath(const QString &path)
{
    return CatalogueFields::isSafeRelativePath(path, largestRelativePath);
}

void validate(const Package &package)
{
    if (!passesPackageRule(package)) {
        throw KIVError(invalidPackageMessage);
    }
    const PHPReleaseCompatibility::Build build = PHPReleaseCompatibility::buildOf(package.runtimeProfile);
    const PHPReleaseCompatibility::Profile expected = PHPReleaseCompatibility::profile(
        package.phpVersion, build, PHPReleaseCompatibility::leftOutModules(package.runtimeProfile));
    if (package.runtimeProfile && *package.runtimeProfile != expected) {
        throw KIVError(profileMessage);
    }
    if (!PHPRuntimeVersion::parse(package.phpVersion)->isPrerelease() &&
        build == PHPReleaseCompatibility::Build::release) {
        return;
    }
    // A preview always says what it lacks, in its entry and in its tree, and so does a Debian build
    // (its runtime is configured by what its tree says it is).
    if (!package.runtimeProfile || !package.files.contains(PHPReleaseCompatibility::profileFilePath)) {
        throw KIVError(profileMessage);
    }
}

void validateRuntimeProfile(const QString &directory, const Package &package)
{
    const PHPReleaseCompatibility::Profile expected = PHPReleaseCompatibility::profile(
        package.phpVersion, PHPReleaseCompatibility::buildOf(package.runtimeProfile),
        PHPReleaseCompatibility::leftOutModules(package.runtimeProfile));
    const auto listed = package.files.find(PHPReleaseCompatibility::profileFilePath);
    if (listed == package.files.end()) {
        const std::optional<PHPRuntimeVersion> version = PHPRuntimeVersion::parse(package.phpVersion);
        const bool stable = version && !version->isPrerelease();
        if (!stable || (package.runtimeProfile && *package.runtimeProfile != expected)) {
            throw KIVError(missingReceiptMessage);
        }
        return;
    }
    const QByteArray content =
        readProfileFile(QDir(directory).filePath(PHPReleaseCompatibility::profileFilePath));
    if (Sha256::hexDigest(content) != listed->second) {
        throw KIVError(differentReceiptMessage);
    }
    const auto declared = nlohmann::json::parse(content.constBegin(), content.constEnd())
                              .get<PHPReleaseCompatibility::Profile>();
    if (declared != expected || (package.runtimeProfile && *package.runtimeProfile != expected)) {
        throw KIVError(differentReceiptMessage);
    }
}

bool compatible(const Package &package, const QString &architecture, const QString &osVersion)
{
    return CatalogueFields::runsOn(package.architecture, package.minimumMacOS, architecture, osVersion);
}

bool compatible(const Package &package, const HostPlatform &host)
{
    return CatalogueFields::runsOn(package.architecture, package.minimumMacOS, host);
}

} // namespace kiv::PrebuiltPHPDownload
