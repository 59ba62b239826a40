// The capture words: the state of the inspector's event receiver, and starting, pausing,
// resuming and stopping it.
#include <qcoro/qcorotimer.h>

#include "core/control/ControlRouter.h"
#include "core/foundation/KIVError.h"
#include "core/inspector/InspectorCapture.h"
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
    return ControlRouter::response(
        request, QStringLiteral("Capture %1. Projects must already have KIV's bridge configured.").arg(word),
        std::move(state));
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
    for (const auto &[key, value] : request.arguments) {
        if (!isStart || key != "site") {
            throw KIVError(QStringLiteral("This capture command received unexpected arguments."));
        }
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
    if (request.arguments.count("site") > 0) {
        scope = site(request).path;
    }
    QPointer<InspectorCapture> capture(&inspector());
    capture->setProjectScope(scope);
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

} // namespace kiv
