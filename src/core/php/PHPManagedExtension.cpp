#include "core/php/PHPManagedExtension.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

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
    static const QRegularExpression pattern(
        QStringLiteral(
            R"re(^\s*(zend_extension|extension)\s*=\s*(?:"([^"]+)"|'([^']+)'|([^;#\s]+))\s*(?:[;#].*)?$)re"),
        QRegularExpression::CaseInsensitiveOption);
    Extraction result;
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        const QRegularExpressionMatch match = pattern.match(trimmedLineBreaks(line));
        if (!match.hasMatch()) {
            continue;
        }
        QString value;
        for (int group = 2; group <= 4 && value.isNull(); ++group) {
            if (match.capturedStart(group) >= 0) {
                value = match.captured(group);
            }
        }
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
            .zend = match.captured(1).toLower() == QLatin1String("zend_extension"),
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
