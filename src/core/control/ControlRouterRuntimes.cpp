#include "core/control/ControlRouter.h"

#include <nlohmann/json.hpp>

#include "core/control/ControlRequestText.h"
#include "core/control/ControlValueEncoding.h"
#include "core/foundation/KIVError.h"
#include "core/packages/bun/PrebuiltBunPackage.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeFamily.h"
#include "core/runtimes/RuntimeInstallation.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/runtimes/RuntimeRelease.h"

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
        std::optional<RuntimeInstallation> chosen;
        for (const RuntimeInstallation &installation : m_runtimes->installations()) {
            if (installation.family == family && installation.version == version) {
                chosen = installation;
                break;
            }
        }
        if (!chosen) {
            throw KIVError(QStringLiteral("Install this runtime version first."));
        }
        if (!m_runtimeWorkflow) {
            throw KIVError(shuttingDownMessage());
        }
        // Running sites whose runtime changes are restarted on it, or put back on failure.
        co_await m_runtimeWorkflow->makeDefault(*chosen, cancel);
        co_return response(request,
                           QStringLiteral("KIV now uses %1 %2 by default.").arg(title(family), version));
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
    requireRuntimesIdle();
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
        if (const std::optional<QString> &error = m_runtimes->lastError()) {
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
    co_await m_runtimeWorkflow->install(*release, cancel);
    co_return response(request, QStringLiteral("Installed %1 %2.").arg(title(family), release->version));
}

} // namespace kiv
