#include "core/runtimes/RuntimeProject.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <QFile>

#include "core/foundation/BoundedFile.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/SystemError.h"
#include "core/runtimes/RuntimeRuleTypes.h"

namespace kiv::RuntimeProject {

QByteArray read(const QString &path, std::int64_t limit)
{
    return BoundedFile::read(path, limit);
}

void writeIfChanged(const QByteArray &bytes, const QString &path, mode_t permissions)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info
    {};
    if (lstat(encoded.constData(), &info) == 0 && S_ISREG(info.st_mode)) {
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
    FileCommit::writeAtomically(path, bytes, permissions);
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

} // namespace kiv::RuntimeProject
