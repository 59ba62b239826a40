#include "core/software/RuntimeProject.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <QFile>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"
#include "core/software/RuntimeRelease.h"
#include "core/software/RuntimeRuleTypes.h"

namespace kiv::RuntimeProject {

namespace {

const QString separator = QStringLiteral(" \u00B7 ");

/// The installation a synthetic pin of `version` selects; nothing when it selects none, since a
/// picker offers what resolves and marks what does not.
std::optional<RuntimeInstallation> resolvedChoice(const std::vector<RuntimeInstallation> &installations,
                                                  RuntimeFamily family, const QString &version,
                                                  const std::map<QString, QString> &nodeAliases)
{
    try {
        return resolve(installations, family, RuntimeProjectPin{version, std::nullopt}, nodeAliases);
    } catch (const KIVError &) {
        return std::nullopt;
    }
}

/// The distinct release lines of `ordered`, newest first with runs of digits compared by value.
QStringList releaseLines(const std::vector<RuntimeInstallation> &ordered, RuntimeFamily family)
{
    QStringList lines;
    for (const RuntimeInstallation &installation : ordered) {
        const QString line = RuntimeRelease::releaseLine(family, installation.version);
        if (!lines.contains(line)) {
            lines << line;
        }
    }
    std::sort(lines.begin(), lines.end(), [](const QString &first, const QString &second) {
        return compareNumericText(first, second) > 0;
    });
    return lines;
}

/// The newest PHP preview of `line` in `ordered`; Node.js and Bun lines have none.
const RuntimeInstallation *preview(const std::vector<RuntimeInstallation> &ordered, RuntimeFamily family,
                                   const QString &line)
{
    if (family != RuntimeFamily::php) {
        return nullptr;
    }
    for (const RuntimeInstallation &installation : ordered) {
        if (installation.isPrerelease() &&
            RuntimeRelease::releaseLine(family, installation.version) == line) {
            return &installation;
        }
    }
    return nullptr;
}

RuntimeVersionChoice selectedChoice(const std::vector<RuntimeInstallation> &installations,
                                    RuntimeFamily family, const QString &selected,
                                    const std::map<QString, QString> &nodeAliases)
{
    const std::optional<RuntimeInstallation> resolved =
        resolvedChoice(installations, family, selected, nodeAliases);
    if (!resolved) {
        return {selected, selected + separator + QStringLiteral("Unavailable"), true, false};
    }
    QString title = selected;
    if (resolved->version != selected) {
        title += QStringLiteral(" (") + resolved->version + u')';
    }
    return {selected, title + separator + QStringLiteral("Pinned"), true, true};
}

} // namespace

QByteArray read(const QString &path, std::int64_t limit)
{
    return BoundedFile::read(path, limit);
}

void writeIfChanged(const QByteArray &bytes, const QString &path, mode_t permissions)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info = {};
    // A file of another size holds other content: replaced without reading it.
    if (lstat(encoded.constData(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == bytes.size()) {
        bool same = false;
        try {
            same = read(path, std::max<std::int64_t>(bytes.size(), 1)) == bytes;
        } catch (const std::exception &) {
            // Longer or unreadable content is simply different content: it is replaced below.
        }
        if (same) {
            if ((info.st_mode & 07777) != permissions && chmod(encoded.constData(), permissions) != 0) {
                throwSystemError(errno, path);
            }
            return;
        }
    }
    // What is written here KIV derives afresh at every launch and writes again when it differs, so
    // a file a machine crash emptied is mended by the next launch: not worth a flush per file.
    FileCommit::writeAtomicallyUnflushed(path, bytes, permissions);
}

std::vector<RuntimeInstallation> orderedInstallations(const std::vector<RuntimeInstallation> &installations,
                                                      RuntimeFamily family)
{
    std::vector<RuntimeInstallation> ordered;
    for (const front::Installation &installation : front::ProjectPins::ordered(
             RuntimeRuleTypes::toRules(installations), RuntimeRuleTypes::toRules(family))) {
        ordered.push_back(RuntimeRuleTypes::fromRules(installation));
    }
    return ordered;
}

std::optional<RuntimeProjectPin> explicitPin(const std::optional<QString> &version)
{
    return RuntimeRuleTypes::fromRules(front::ProjectPins::explicitPin(RuntimeRuleTypes::toRules(version)));
}

std::optional<RuntimeProjectPin> pin(RuntimeFamily family, const QString &directory,
                                     const std::optional<QString> &explicitVersion, bool includeManifest)
{
    return RuntimeRuleTypes::applying([&] {
        return RuntimeRuleTypes::fromRules(
            front::ProjectPins::find(RuntimeRuleTypes::toRules(family), directory.toStdString(),
                                     RuntimeRuleTypes::toRules(explicitVersion), includeManifest));
    });
}

std::optional<RuntimeInstallation> resolve(const std::vector<RuntimeInstallation> &installations,
                                           RuntimeFamily family, const std::optional<RuntimeProjectPin> &pin,
                                           const std::map<QString, QString> &nodeAliases)
{
    const std::optional<front::Installation> resolved = RuntimeRuleTypes::applying([&] {
        return front::ProjectPins::resolve(RuntimeRuleTypes::toRules(installations),
                                           RuntimeRuleTypes::toRules(family), RuntimeRuleTypes::toRules(pin),
                                           RuntimeRuleTypes::toRules(nodeAliases));
    });
    if (!resolved) {
        return std::nullopt;
    }
    return RuntimeRuleTypes::fromRules(*resolved);
}

std::optional<RuntimeInstallation> fallbackInstallation(const std::vector<RuntimeInstallation> &installations,
                                                        RuntimeFamily family)
{
    for (RuntimeInstallation &installation : orderedInstallations(installations, family)) {
        if (!installation.isPrerelease()) {
            return std::move(installation);
        }
    }
    return std::nullopt;
}

QStringList availableVersions(const std::vector<RuntimeInstallation> &installations, RuntimeFamily family)
{
    QStringList versions;
    for (const RuntimeInstallation &installation : orderedInstallations(installations, family)) {
        if (!versions.contains(installation.version)) {
            versions << installation.version;
        }
    }
    return versions;
}

std::vector<RuntimeVersionChoice> versionChoices(const std::vector<RuntimeInstallation> &installations,
                                                 RuntimeFamily family,
                                                 const std::optional<QString> &selectedVersion,
                                                 const std::map<QString, QString> &nodeAliases)
{
    const std::vector<RuntimeInstallation> ordered = orderedInstallations(installations, family);
    std::vector<RuntimeVersionChoice> choices;
    for (const QString &line : releaseLines(ordered, family)) {
        const RuntimeInstallation *linePreview = preview(ordered, family, line);
        const std::optional<RuntimeInstallation> resolved =
            resolvedChoice(ordered, family, line, nodeAliases);
        if (resolved) {
            choices.push_back({line, line + QStringLiteral(" (") + resolved->version + u')', false, true});
        }
        if (linePreview &&
            (!resolved || compareVersions(family, linePreview->version, resolved->version) > 0)) {
            choices.push_back({linePreview->version,
                               linePreview->version + separator + QStringLiteral("Preview"), false, true});
        }
    }
    if (selectedVersion && !selectedVersion->isEmpty() &&
        std::none_of(choices.begin(), choices.end(), [&selectedVersion](const RuntimeVersionChoice &choice) {
            return choice.value == *selectedVersion;
        })) {
        choices.push_back(selectedChoice(ordered, family, *selectedVersion, nodeAliases));
    }
    return choices;
}

} // namespace kiv::RuntimeProject
