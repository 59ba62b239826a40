#include "core/projects/ProjectApplicationMetadata.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include "core/foundation/FolderEntries.h"
#include "core/software/RuntimeProject.h"

namespace kiv::ProjectApplicationMetadata {

namespace {

constexpr std::int64_t largeSource = 4'194'304;
constexpr std::int64_t smallSource = 65'536;
constexpr qsizetype longestName = 200;
constexpr qsizetype longestVersion = 100;

const std::array<std::pair<const char *, const char *>, 10> composerFrameworks = {{
    {"laravel/framework", "Laravel"},
    {"symfony/framework-bundle", "Symfony"},
    {"cakephp/cakephp", "CakePHP"},
    {"codeigniter4/framework", "CodeIgniter"},
    {"drupal/core", "Drupal"},
    {"craftcms/cms", "Craft"},
    {"statamic/cms", "Statamic"},
    {"magento/product-community-edition", "Magento"},
    {"yiisoft/yii2", "Yii"},
    {"illuminate/support", "Illuminate"},
}};

const std::array<const char *, 7> javaScriptFrameworks = {"next",  "nuxt", "astro", "vite",
                                                          "react", "vue",  "svelte"};

/// The JSON object at `relative` inside `folder` (its resolved path), or none. A file whose
/// resolved location leaves the folder, through a link anywhere on the way, counts as absent.
std::optional<nlohmann::json> readObject(const QString &folder, const QString &relative, std::int64_t limit)
{
    const QString resolved = QFileInfo(QDir(folder).filePath(relative)).canonicalFilePath();
    if (resolved.isEmpty() || !resolved.startsWith(folder + QLatin1Char('/'))) {
        return std::nullopt;
    }
    try {
        const QByteArray bytes = RuntimeProject::read(resolved, limit);
        nlohmann::json json = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size());
        if (json.is_object()) {
            return json;
        }
    } catch (const std::exception &) {
        // An unreadable or malformed source only means the fact is not shown.
    }
    return std::nullopt;
}

/// The text under `key` when it has at most `longest` characters.
std::optional<QString> shortText(const nlohmann::json &object, const char *key, qsizetype longest)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    const QString text = QString::fromStdString(found->get<std::string>());
    if (text.size() > longest) {
        return std::nullopt;
    }
    return text;
}

void readComposerLock(const QString &folder, std::map<QString, QString> &facts)
{
    const std::optional<nlohmann::json> lock =
        readObject(folder, QStringLiteral("composer.lock"), largeSource);
    if (!lock) {
        return;
    }
    const auto packages = lock->find("packages");
    if (packages == lock->end() || !packages->is_array()) {
        return;
    }
    for (const nlohmann::json &package : *packages) {
        if (!package.is_object()) {
            return;
        }
    }
    for (const nlohmann::json &package : *packages) {
        const std::optional<QString> name = shortText(package, "name", std::numeric_limits<qsizetype>::max());
        const std::optional<QString> version = shortText(package, "version", longestVersion);
        if (!name || !version) {
            continue;
        }
        for (const auto &[packageName, label] : composerFrameworks) {
            if (*name == QLatin1String(packageName)) {
                facts[QString::fromLatin1(label)] = *version;
            }
        }
    }
}

void readWordPress(const QString &folder, std::map<QString, QString> &facts)
{
    const QString versionFile = QDir(folder).filePath(QStringLiteral("wp-includes/version.php"));
    if (!entryExists(versionFile)) {
        return; // not a WordPress site, the usual case: told without an exception
    }
    try {
        const QByteArray bytes = RuntimeProject::read(versionFile, smallSource);
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(bytes);
        if (decoder.hasError()) {
            return;
        }
        static const QRegularExpression pattern(QStringLiteral("\\$wp_version\\s*=\\s*['\"]([0-9.]+)['\"]"));
        const QRegularExpressionMatch match = pattern.match(text);
        if (match.hasMatch()) {
            facts[QStringLiteral("WordPress")] = match.captured(1);
        }
    } catch (const std::exception &) {
        // No readable version file: not a WordPress site, or one KIV cannot tell.
    }
}

} // namespace

std::map<QString, QString> read(const QString &directory)
{
    std::map<QString, QString> facts;
    const QString folder = QFileInfo(directory).canonicalFilePath();
    if (folder.isEmpty()) {
        return facts;
    }
    const QString package = QStringLiteral("Package");
    if (const std::optional<nlohmann::json> composer =
            readObject(folder, QStringLiteral("composer.json"), largeSource)) {
        if (const std::optional<QString> name = shortText(*composer, "name", longestName)) {
            facts[package] = *name;
        }
    }
    readComposerLock(folder, facts);
    if (const std::optional<nlohmann::json> node =
            readObject(folder, QStringLiteral("package.json"), smallSource)) {
        if (!facts.contains(package)) {
            if (const std::optional<QString> name = shortText(*node, "name", longestName)) {
                facts[package] = *name;
            }
        }
        for (const char *name : javaScriptFrameworks) {
            const QString relative = QStringLiteral("node_modules/%1/package.json").arg(QLatin1String(name));
            if (const std::optional<nlohmann::json> installed = readObject(folder, relative, smallSource)) {
                if (const std::optional<QString> version = shortText(*installed, "version", longestVersion)) {
                    facts[QString::fromLatin1(name)] = *version;
                }
            }
        }
    }
    readWordPress(folder, facts);
    return facts;
}

} // namespace kiv::ProjectApplicationMetadata
