// The capture words: the state of the inspector's event receiver, starting, pausing, resuming
// and stopping it, and saving the PHP bridge that connects a project to it.
#include <QDir>

#include <qcoro/qcorotimer.h>

#include "core/control/ControlRouter.h"
#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVError.h"
#include "core/inspector/InspectorCapture.h"
#include "core/inspector/InspectorPHPBridge.h"
#include "core/sites/Site.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

constexpr int startChecks = 100;
constexpr std::chrono::milliseconds startCheckInterval(20);

QString stateWord(const InspectorCapture &capture)
{
    if (!capture.isListening()) {
        return QStringLiteral("stopped");
    }
    return capture.isPaused() ? QStringLiteral("paused") : QStringLiteral("listening");
}

front::ControlResponse captureReply(const front::ControlRequest &request, const InspectorCapture &capture)
{
    front::ControlValue state = front::ControlValue::object();
    const QString word = stateWord(capture);
    state.set("state", word.toStdString());
    state.set("scope", capture.projectScope() ? front::ControlValue(capture.projectScope()->toStdString())
                                              : front::ControlValue());
    state.set("eventCount", static_cast<double>(capture.events().size()));
    QString message =
        QStringLiteral("Capture %1. Projects must already have KIV's bridge configured.").arg(word);
    // The receiver's and the history's failures are shown, not only kept: a status that read
    // "listening" while no event could be saved would mislead.
    for (const auto &[key, failure] :
         {std::pair{"error", capture.error()}, std::pair{"historyError", capture.historyError()}}) {
        state.set(key, failure ? front::ControlValue(failure->toStdString()) : front::ControlValue());
        if (failure) {
            message += QLatin1Char(' ') + *failure;
        }
    }
    return ControlRouter::response(request, message, std::move(state));
}

/// The argument each capture word may carry, if any.
const char *allowedArgument(const QString &command)
{
    if (command == QLatin1String("capture.start")) {
        return "site";
    }
    return command == QLatin1String("capture.bridge") ? "file" : nullptr;
}

} // namespace

InspectorCapture &ControlRouter::inspector()
{
    if (m_inspector) {
        return *m_inspector;
    }
    if (!m_ownInspector) {
        if (!m_sites) {
            throw KIVError(QStringLiteral("Capture could not start."));
        }
        m_ownInspector = std::make_unique<InspectorCapture>(m_sites->root(), false);
    }
    return *m_ownInspector;
}

QCoro::Task<front::ControlResponse> ControlRouter::handleCapture(front::ControlRequest request,
                                                                 CancellationToken cancel)
{
    const QString command = QString::fromStdString(request.command);
    const bool isStart = command == QLatin1String("capture.start");
    const char *const allowed = allowedArgument(command);
    for (const auto &[key, value] : request.arguments) {
        if (!allowed || key != allowed) {
            throw KIVError(QStringLiteral("This capture command received unexpected arguments."));
        }
    }
    if (command == QLatin1String("capture.bridge")) {
        co_return saveBridge(request);
    }
    if (command == QLatin1String("capture.status")) {
        co_return captureReply(request, inspector());
    }
    if (command == QLatin1String("capture.pause")) {
        inspector().setPaused(true);
        co_return captureReply(request, inspector());
    }
    if (command == QLatin1String("capture.resume")) {
        inspector().setPaused(false);
        co_return captureReply(request, inspector());
    }
    if (command == QLatin1String("capture.stop")) {
        inspector().stop();
        co_return captureReply(request, inspector());
    }
    if (!isStart) {
        throw KIVError(QStringLiteral("Unknown command: %1.").arg(command));
    }
    std::optional<QString> scope;
    std::optional<QString> documentRoot;
    if (request.arguments.count("site") > 0) {
        const Site scoped = site(request);
        scope = scoped.path;
        documentRoot = scoped.documentRoot();
    }
    QPointer<InspectorCapture> capture(&inspector());
    capture->setProjectScope(scope, documentRoot);
    capture->setPaused(false);
    capture->start();
    for (int check = 0; check < startChecks && capture && capture->isStarting(); ++check) {
        co_await QCoro::sleepFor(startCheckInterval);
        cancel.throwIfCancelled();
    }
    if (!capture) {
        throw KIVError(QStringLiteral("Capture could not start."));
    }
    if (!capture->isListening()) {
        throw KIVError(capture->error().value_or(QStringLiteral("Capture could not start.")));
    }
    co_return captureReply(request, *capture);
}

front::ControlResponse ControlRouter::saveBridge(const front::ControlRequest &request)
{
    const QString path = required(QStringLiteral("file"), request);
    // As for every path word: the command line sends absolute paths, and the app's working
    // folder means nothing to the caller.
    if (!QDir::isAbsolutePath(path)) {
        throw KIVError(QStringLiteral("Give the bridge file as an absolute path."));
    }
    const QString target = absolutePath(path);
    InspectorPHPBridge::save(inspector().phpBridge(), target);
    return response(
        request,
        QStringLiteral("Saved the PHP bridge to %1. Require it from your project's local code.").arg(target),
        front::ControlValue(target.toStdString()));
}

} // namespace kiv
