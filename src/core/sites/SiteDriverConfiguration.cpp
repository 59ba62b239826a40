#include "core/sites/SiteDriverConfiguration.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include <QFile>
#include <QRegularExpression>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/foundation/SystemError.h"
#include "core/sites/DocumentRootPolicy.h"
#include "core/sites/StoredFields.h"

namespace kiv {

namespace {

constexpr std::int64_t sizeLimit = 65'536;
constexpr qsizetype maximumDriverNameLength = 80;
constexpr qsizetype maximumEntries = 20;
constexpr qsizetype maximumValueLength = 500;
constexpr qsizetype maximumPathBytes = 1'024;

const char *const knownKeys[] = {"schemaVersion",   "name",        "kind", "documentRoot",
                                 "frontController", "spaFallback", "logs", "application"};

/// The file's bytes under the size rule; the file must be a regular file, never a link.
QByteArray readBounded(const QString &path)
{
    struct stat status = {};
    if (lstat(QFile::encodeName(path).constData(), &status) != 0) {
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode) || status.st_size > sizeLimit) {
        throw KIVError(QStringLiteral("kiv-driver.json must be a regular file smaller than 64 KB."));
    }
    // The bounded reader refuses a file swapped for a link, a FIFO or a larger file meanwhile.
    return BoundedFile::read(path, sizeLimit);
}

void refuseUnknownKeys(const nlohmann::json &document)
{
    QStringList unknown;
    for (const auto &item : document.items()) {
        const std::string &key = item.key();
        const bool known = std::any_of(std::begin(knownKeys), std::end(knownKeys),
                                       [&key](const char *candidate) { return key == candidate; });
        if (!known) {
            unknown.append(QString::fromStdString(key));
        }
    }
    if (!unknown.isEmpty()) {
        std::sort(unknown.begin(), unknown.end());
        throw KIVError(QStringLiteral("Unknown kiv-driver.json fields: ") +
                       unknown.join(QStringLiteral(", ")) +
                       QStringLiteral(". Executable hooks are not supported."));
    }
}

SiteDriverConfiguration decode(const nlohmann::json &document)
{
    SiteDriverConfiguration configuration;
    configuration.schemaVersion = StoredFields::integer(document, "schemaVersion");
    configuration.name = StoredFields::string(document, "name");
    const QString kind = StoredFields::string(document, "kind");
    if (kind == QLatin1String("php")) {
        configuration.kind = SiteKind::php;
    } else if (kind == QLatin1String("static")) {
        configuration.kind = SiteKind::staticSite;
    } else {
        throw KIVError(QStringLiteral("A custom driver kind must be php or static."));
    }
    configuration.documentRoot = StoredFields::string(document, "documentRoot");
    configuration.frontController =
        StoredFields::optionalString(document, "frontController").value_or(QStringLiteral("index.php"));
    configuration.spaFallback = StoredFields::boolean(document, "spaFallback", false);
    configuration.logs = StoredFields::strings(document, "logs");
    configuration.application = StoredFields::stringMap(document, "application");
    return configuration;
}

void validateName(const QString &name)
{
    if (name.trimmed().isEmpty() || PerceivedText::length(name) > maximumDriverNameLength ||
        PerceivedText::hasControlCharacter(name)) {
        throw KIVError(QStringLiteral("Give the custom driver a name of 1\u201380 characters."));
    }
}

void validateFrontController(const QString &frontController)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[a-zA-Z0-9_-]+\\.php\\z"));
    if (!pattern.match(frontController).hasMatch()) {
        throw KIVError(
            QStringLiteral("The custom driver frontController must be a PHP filename such as index.php."));
    }
}

/// A path the file names must be relative, free of traversal, and stay inside the project once
/// links are resolved; a document root must be an existing folder.
void validateRelative(const QString &relative, const QString &project, bool directory)
{
    const bool traverses =
        relative.split(QLatin1Char('/'), Qt::SkipEmptyParts).contains(QStringLiteral(".."));
    if (relative.isEmpty() || relative.toUtf8().size() > maximumPathBytes ||
        relative.startsWith(QLatin1Char('/')) || relative.contains(QLatin1Char('\\')) ||
        relative.contains(QLatin1Char(':')) || traverses || PerceivedText::hasControlCharacter(relative)) {
        throw KIVError(QStringLiteral(
            "Custom driver paths must be relative to the project and cannot contain traversal components."));
    }
    const QString base = canonicalPath(project);
    const QString target = canonicalPath(project + QLatin1Char('/') + relative);
    if (target != base && !target.startsWith(base + QLatin1Char('/'))) {
        throw KIVError(QStringLiteral("A custom driver path points outside its project."));
    }
    if (!directory) {
        return;
    }
    DocumentRootPolicy::validate(project, relative);
    struct stat status = {};
    const bool found = stat(QFile::encodeName(target).constData(), &status) == 0;
    if (!found && errno != ENOENT && errno != ENOTDIR) {
        throwSystemError(errno, target);
    }
    // A missing folder gets the same sentence: it is usually build output not made yet.
    if (!found || !S_ISDIR(status.st_mode)) {
        throw KIVError(QStringLiteral("The custom driver documentRoot must be an existing folder. Build the "
                                      "project first if it contains generated output."));
    }
}

void validateLogs(const QStringList &logs, const QString &project)
{
    const std::set<QString> distinct(logs.begin(), logs.end());
    if (logs.size() > maximumEntries || static_cast<qsizetype>(distinct.size()) != logs.size()) {
        throw KIVError(QStringLiteral("A custom driver may declare up to 20 distinct log paths."));
    }
    for (const QString &log : logs) {
        validateRelative(log, project, false);
    }
}

void validateApplication(const std::map<QString, QString> &application)
{
    const auto isShortText = [](const QString &key, const QString &value) {
        return !key.isEmpty() && PerceivedText::length(key) <= maximumDriverNameLength &&
               PerceivedText::length(value) <= maximumValueLength &&
               !PerceivedText::hasControlCharacter(key) && !PerceivedText::hasControlCharacter(value);
    };
    const bool valid = static_cast<qsizetype>(application.size()) <= maximumEntries &&
                       std::all_of(application.begin(), application.end(), [&isShortText](const auto &entry) {
                           return isShortText(entry.first, entry.second);
                       });
    if (!valid) {
        throw KIVError(QStringLiteral(
            "Custom driver application information must contain at most 20 short text fields."));
    }
}

} // namespace

QString SiteDriverConfiguration::file(const QString &folder)
{
    const QString current = folder + QLatin1Char('/') + filename;
    if (entryExists(current)) {
        return current;
    }
    const QString legacy = folder + QLatin1Char('/') + legacyFilename;
    return entryExists(legacy) ? legacy : current;
}

std::optional<SiteDriverConfiguration> SiteDriverConfiguration::read(const QString &folder)
{
    const QString path = file(folder);
    if (!entryExists(path)) {
        return std::nullopt;
    }
    const QByteArray bytes = readBounded(path);
    const nlohmann::json document = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd());
    if (!document.is_object()) {
        throw KIVError(QStringLiteral("kiv-driver.json must contain a JSON object smaller than 64 KB."));
    }
    refuseUnknownKeys(document);
    SiteDriverConfiguration configuration = decode(document);
    if (configuration.schemaVersion != 1) {
        throw KIVError(
            QStringLiteral("This custom driver uses an unsupported schema version. KIV supports version 1."));
    }
    validateName(configuration.name);
    validateFrontController(configuration.frontController);
    validateRelative(configuration.documentRoot, folder, true);
    validateLogs(configuration.logs, folder);
    validateApplication(configuration.application);
    return configuration;
}

SiteDriver SiteDriverConfiguration::driver() const
{
    return SiteDriver{
        .framework = SiteFramework::custom,
        .documentRoot =
            documentRoot == QLatin1String(".") ? std::nullopt : std::optional<QString>(documentRoot),
        .frontController = frontController,
        .kind = kind,
        .name = name,
        .spaFallback = spaFallback,
        .logPaths = logs,
        .applicationInfo = application,
    };
}

Site SiteDriverConfiguration::applying(const Site &site) const
{
    Site applied = site;
    applied.kind = kind;
    applied.customDocumentRoot = documentRoot;
    applied.frontController = frontController;
    applied.spaFallback = spaFallback;
    return applied;
}

} // namespace kiv
