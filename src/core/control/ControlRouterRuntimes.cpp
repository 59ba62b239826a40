#include "core/control/ControlRouter.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/control/ControlRequestText.h"
#include "core/control/ControlValueEncoding.h"
#include "core/foundation/KIVError.h"
#include "core/packages/bun/PrebuiltBunPackage.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/software/RuntimeFamily.h"
#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

namespace {

RuntimeFamily familyArgument(const front::ControlRequest &request)
{
    const std::optional<RuntimeFamily> family =
        runtimeFamilyFromRawValue(ControlRouter::required(QStringLiteral("family"), request));
    if (!family) {
        throw KIVError(QStringLiteral("Choose php, node or bun."));
    }
    return *family;
}

/// A release named exactly, installed without consulting a catalogue.
RuntimeRelease exactRelease(RuntimeFamily family, const QString &version)
{
    RuntimeRelease release;
    release.family = family;
    release.version = version;
    if (family == RuntimeFamily::node) {
        release.label = QStringLiteral("Official Node.js");
        release.installIdentifier = QStringLiteral("v") + version;
    } else {
        release.label = QStringLiteral("Signed Bun download");
        release.installIdentifier = version;
    }
    return release;
}

QString withoutLetterV(QString version)
{
    while (version.startsWith(QLatin1Char('v'))) {
        version.remove(0, 1);
    }
    while (version.endsWith(QLatin1Char('v'))) {
        version.chop(1);
    }
    return version;
}

struct DefaultChoice
{
    RuntimeInstallation installation;
    QString reply;
};

/// The installation "runtimes.default" switches to: the first of the family with exactly that
/// version, or with the optional "source" argument the one from that source ("KIV", "System" ...,
/// in any letter case), since a KIV download and a system install can share a version. The reply
/// names the source whenever more than one installation has the version.
DefaultChoice chooseDefault(const std::vector<RuntimeInstallation> &installations, RuntimeFamily family,
                            const QString &version, const front::ControlRequest &request)
{
    const auto argument = request.arguments.find("source");
    const std::optional<QString> source = argument == request.arguments.end()
                                              ? std::nullopt
                                              : std::optional(QString::fromStdString(argument->second));
    std::vector<RuntimeInstallation> matching;
    for (const RuntimeInstallation &installation : installations) {
        if (installation.family == family && installation.version == version) {
            matching.push_back(installation);
        }
    }
    QStringList sources;
    for (const RuntimeInstallation &installation : matching) {
        if (!sources.contains(installation.source)) {
            sources << installation.source;
        }
    }
    const auto chosen =
        std::find_if(matching.begin(), matching.end(), [&source](const RuntimeInstallation &each) {
            return !source || each.source.compare(*source, Qt::CaseInsensitive) == 0;
        });
    if (chosen == matching.end()) {
        if (matching.empty()) {
            throw KIVError(QStringLiteral("Install this runtime version first."));
        }
        throw KIVError(
            QStringLiteral("%1 %2 is not installed from %3; choose --source %4.")
                .arg(title(family), version, *source, sources.join(QStringLiteral(" or --source "))));
    }
    DefaultChoice choice{.installation = *chosen};
    if (matching.size() == 1 && !source) {
        choice.reply = QStringLiteral("KIV now uses %1 %2 by default.").arg(title(family), version);
        return choice;
    }
    choice.reply =
        QStringLiteral("KIV now uses %1 %2 from %3 by default.").arg(title(family), version, chosen->source);
    sources.removeOne(chosen->source);
    if (!source && !sources.isEmpty()) {
        choice.reply += QStringLiteral(" Another %1 %2 is installed from %3: add --source %3 to use it.")
                            .arg(title(family), version, sources.front());
    }
    return choice;
}

} // namespace

void ControlRouter::requireRuntimesIdle() const
{
    if (!m_runtimes || !m_runtimeWorkflow) {
        throw KIVError(shuttingDownMessage());
    }
    m_runtimeWorkflow->requireIdle();
}

front::ControlResponse ControlRouter::listRuntimes(const front::ControlRequest &request) const
{
    QStringList lines;
    front::ControlValue rows = front::ControlValue::array();
    for (const RuntimeInstallation &installation : m_runtimes->installations()) {
        QString line = title(installation.family) + QLatin1Char(' ') + installation.version +
                       QLatin1Char('\t') + installation.source;
        if (installation.isDefault) {
            line += QStringLiteral(" \u00B7 default");
        }
        lines << line;
        rows.append(encodeControlValue(nlohmann::json(installation)));
    }
    return response(request, lines.join(QLatin1Char('\n')), rows);
}

QCoro::Task<front::ControlResponse> ControlRouter::handleRuntimes(front::ControlRequest request,
                                                                  CancellationToken cancel)
{
    if (!m_runtimes) {
        throw KIVError(shuttingDownMessage());
    }
    QPointer<ControlRouter> self(this);
    const QString command = QString::fromStdString(request.command);
    if (command == QLatin1String("runtimes.list")) {
        co_return listRuntimes(request);
    }
    if (command == QLatin1String("runtimes.install")) {
        co_return co_await installRuntime(std::move(request), cancel);
    }
    if (command == QLatin1String("runtimes.composer")) {
        requireRuntimesIdle();
        co_await m_runtimes->installComposer();
        if (!self || !m_runtimes) {
            throw KIVError(shuttingDownMessage());
        }
        if (const std::optional<QString> &error = m_runtimes->lastError()) {
            throw KIVError(*error);
        }
        co_return response(request, QStringLiteral("Composer is installed."));
    }
    if (command != QLatin1String("runtimes.default") && command != QLatin1String("runtimes.remove")) {
        throw KIVError(QStringLiteral("Unknown command: %1.").arg(command));
    }
    requireRuntimesIdle();
    const RuntimeFamily family = familyArgument(request);
    co_await m_runtimes->refresh(cancel);
    if (!self || !m_runtimes) {
        throw KIVError(shuttingDownMessage());
    }
    const QString version = required(QStringLiteral("version"), request);
    if (command == QLatin1String("runtimes.default")) {
        const DefaultChoice choice = chooseDefault(m_runtimes->installations(), family, version, request);
        if (!m_runtimeWorkflow) {
            throw KIVError(shuttingDownMessage());
        }
        // Running sites whose runtime changes are restarted on it, or put back on failure.
        co_await m_runtimeWorkflow->makeDefault(choice.installation, cancel);
        co_return response(request, choice.reply);
    }
    const std::optional<RuntimeInstallation> installation = m_runtimes->resolve(family, version);
    if (!installation) {
        throw KIVError(QStringLiteral("No matching runtime."));
    }
    if (!m_runtimeWorkflow) {
        throw KIVError(shuttingDownMessage());
    }
    co_await m_runtimeWorkflow->uninstall(*installation);
    co_return response(request,
                       QStringLiteral("Removed KIV's %1 %2.").arg(title(family), installation->version));
}

QCoro::Task<front::ControlResponse> ControlRouter::installRuntime(front::ControlRequest request,
                                                                  CancellationToken cancel)
{
    // The host's queue waits for a busy manager; without it a busy manager is refused here.
    if (installRelease) {
        if (!m_runtimes || !m_runtimeWorkflow) {
            throw KIVError(shuttingDownMessage());
        }
    } else {
        requireRuntimesIdle();
    }
    const RuntimeFamily family = familyArgument(request);
    const QString version = withoutLetterV(required(QStringLiteral("version"), request));
    QPointer<ControlRouter> self(this);
    std::optional<RuntimeRelease> release;
    if (family == RuntimeFamily::node && RuntimeManager::validVersion(version)) {
        release = exactRelease(family, version);
    } else if (family == RuntimeFamily::bun && PrebuiltBunDownload::validVersion(version)) {
        release = exactRelease(family, version);
    } else {
        co_await m_runtimes->refreshCatalog(cancel);
        if (!self || !m_runtimes) {
            throw KIVError(shuttingDownMessage());
        }
        // Another family's catalogue failing says nothing about this one's releases.
        if (const std::optional<QString> error = m_runtimes->catalogError(family)) {
            throw KIVError(*error);
        }
        for (const RuntimeRelease &candidate : m_runtimes->releases(family)) {
            if ((family == RuntimeFamily::bun && version == QLatin1String("stable")) ||
                candidate.version == version || candidate.version.startsWith(version + QLatin1Char('.'))) {
                release = candidate;
                break;
            }
        }
        if (!release) {
            throw KIVError(
                QStringLiteral("No supported %1 release matches %2. Check available versions in KIV.")
                    .arg(title(family), version));
        }
    }
    cancel.throwIfCancelled();
    if (!m_runtimeWorkflow) {
        throw KIVError(shuttingDownMessage());
    }
    // The workflow reports the install's failure itself, and moves the running sites when the
    // install advances the default (or puts them back when that fails).
    if (installRelease) {
        co_await installRelease(*release, cancel);
    } else {
        co_await m_runtimeWorkflow->install(*release, cancel);
    }
    co_return response(request, QStringLiteral("Installed %1 %2.").arg(title(family), release->version));
}

} // namespace kiv
