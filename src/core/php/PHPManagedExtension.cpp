#include "core/php/PHPManagedExtension.h"

#include <optional>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QStringList>

#include "core/foundation/AsciiText.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/php/PHPConfiguration.h"
#include "core/php/PHPConfigurationProfile.h"

namespace kiv {

namespace {

const QString takenOverPrefix = QStringLiteral("; KIV manages this extension separately: ");

/// Set up per site by the debugger and profiler, never loaded for every request.
bool isPerSiteModule(const QString &name)
{
    return name == QLatin1String("xdebug") || name == QLatin1String("spx");
}

QString trimmedLineBreaks(const QString &line)
{
    qsizetype start = 0;
    qsizetype end = line.size();
    const auto isBreak = [](QChar c) { return c == u'\r' || c == u'\n'; };
    while (start < end && isBreak(line[start])) {
        ++start;
    }
    while (end > start && isBreak(line[end - 1])) {
        --end;
    }
    return line.mid(start, end - start);
}

/// A line that loads a module: "extension = name", "zend_extension="/path/x.so" ; comment".
struct LoadLine
{
    bool zend = false;
    QString value; ///< as written, without its quotes
};

/// Whether only spaces, then nothing or a comment, follow `from`.
bool endsAfter(QStringView line, qsizetype from)
{
    while (from < line.size() && isAsciiSpace(line[from])) {
        ++from;
    }
    return from == line.size() || line[from] == u';' || line[from] == u'#';
}

/// Read by hand rather than with a pattern: every launch reads the default PHP's configuration, and
/// the pattern engine's compiled code would stay resident for that alone. A quoted value that is
/// not followed by the end or a comment is read as a bare word, quotes and all.
std::optional<LoadLine> loadLine(QStringView line)
{
    qsizetype at = 0;
    while (at < line.size() && isAsciiSpace(line[at])) {
        ++at;
    }
    LoadLine load;
    const QStringView rest = line.mid(at);
    if (rest.startsWith(u"zend_extension", Qt::CaseInsensitive)) {
        load.zend = true;
        at += 14;
    } else if (rest.startsWith(u"extension", Qt::CaseInsensitive)) {
        at += 9;
    } else {
        return std::nullopt;
    }
    while (at < line.size() && isAsciiSpace(line[at])) {
        ++at;
    }
    if (at == line.size() || line[at] != u'=') {
        return std::nullopt;
    }
    ++at;
    while (at < line.size() && isAsciiSpace(line[at])) {
        ++at;
    }
    if (at < line.size() && (line[at] == u'"' || line[at] == u'\'')) {
        const qsizetype close = line.indexOf(line[at], at + 1);
        if (close > at + 1 && endsAfter(line, close + 1)) {
            load.value = line.mid(at + 1, close - at - 1).toString();
            return load;
        }
    }
    qsizetype end = at;
    while (end < line.size() && !isAsciiSpace(line[end]) && line[end] != u';' && line[end] != u'#') {
        ++end;
    }
    if (end == at || !endsAfter(line, end)) {
        return std::nullopt;
    }
    load.value = line.mid(at, end - at).toString();
    return load;
}

} // namespace

QString PHPManagedExtension::configurationText() const
{
    const QString directive = zend ? QStringLiteral("zend_extension") : QStringLiteral("extension");
    const QString load = directive + QStringLiteral("=\"") + path + QLatin1Char('"');
    return QStringLiteral("; Managed by KIV.\n") + (enabled ? load : QStringLiteral("; ") + load) +
           QLatin1Char('\n');
}

void PHPManagedExtension::writeConfiguration(const PHPConfigurationProfile &profile) const
{
    PHPConfiguration::writePrivate(configurationText().toUtf8(), configurationPath(profile));
}

QString PHPManagedExtension::configurationPath(const PHPConfigurationProfile &profile) const
{
    return profile.extensionsDirectory() + QLatin1Char('/') + id + QStringLiteral(".ini");
}

PHPManagedExtension::Extraction PHPManagedExtension::extract(const QString &text,
                                                             const QString &extensionDirectory)
{
    Extraction result;
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        const std::optional<LoadLine> load = loadLine(trimmedLineBreaks(line));
        if (!load) {
            continue;
        }
        const QString &value = load->value;
        if (value.isEmpty() || value.contains(u'"') || value.contains(QChar(0)) || value.contains(u'$')) {
            throw KIVError(QStringLiteral("A PHP extension uses an unsupported dynamic path. Use a fixed "
                                          "extension path in a copy of its configuration."));
        }
        const QString fileName = value.endsWith(QLatin1String(".so")) ? value : value + QStringLiteral(".so");
        const QString path = fileName.startsWith(u'/')
                                 ? fileName
                                 : QDir::cleanPath(extensionDirectory + QLatin1Char('/') + fileName);
        QString name = lastPathComponent(path);
        if (const qsizetype dot = name.lastIndexOf(u'.'); dot > 0) {
            name.truncate(dot);
        }
        name = name.toLower();
        result.extensions.push_back(PHPManagedExtension{
            .id = QString::fromLatin1(Sha256::textDigest(path.toUtf8()).left(12).toHex()),
            .name = name,
            .path = path,
            .zend = load->zend,
            .enabled = !isPerSiteModule(name) && isIndependent(path),
        });
        line = takenOverPrefix + line;
    }
    result.text = lines.join(QLatin1Char('\n'));
    return result;
}

bool PHPManagedExtension::isIndependent(const QString &path)
{
    const QStringList components = canonicalPath(path).split(u'/', Qt::SkipEmptyParts);
    for (const QString &component : components) {
        const QString lower = component.toLower();
        if (lower == QLatin1String("ruru") || lower == QLatin1String("ruru.app")) {
            return false;
        }
    }
    return true;
}

void to_json(nlohmann::json &json, const PHPManagedExtension &extension)
{
    json = nlohmann::json{
        {"id", extension.id},     {"name", extension.name},       {"path", extension.path},
        {"zend", extension.zend}, {"enabled", extension.enabled},
    };
}

void from_json(const nlohmann::json &json, PHPManagedExtension &extension)
{
    extension.id = json.at("id").get<QString>();
    extension.name = json.at("name").get<QString>();
    extension.path = json.at("path").get<QString>();
    extension.zend = json.at("zend").get<bool>();
    extension.enabled = json.at("enabled").get<bool>();
}

} // namespace kiv
