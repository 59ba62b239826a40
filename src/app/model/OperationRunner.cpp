#include "app/model/OperationRunner.h"

#include <QPointer>

#include "app/model/AppViewState.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/WorkspaceCoexistence.h"

namespace kiv {

OperationRunner::OperationRunner(AppViewState &viewState, Workspace workspace, QObject *parent)
    : QObject(parent)
    , m_viewState(viewState)
    , m_workspace(std::move(workspace))
{}

OperationRunner::~OperationRunner() = default;

void OperationRunner::cancelOperations()
{
    for (const auto &[id, cancel] : m_operations) {
        cancel.cancel();
    }
}

bool OperationRunner::isRefreshing() const
{
    return m_workspace.isRefreshing && m_workspace.isRefreshing();
}

bool OperationRunner::requiresRelaunch() const
{
    return m_workspace.requiresRelaunch && m_workspace.requiresRelaunch();
}

QCoro::Task<> OperationRunner::runOperation(RunStep operation, CancellationToken cancel)
{
    QPointer<OperationRunner> self(this);
    // Asked afresh: the sibling product may have opened the shared folder since the last look.
    if (requiresRelaunch()) {
        throw KIVError(WorkspaceCoexistence::guidance);
    }
    if (!m_didLoad && m_workspace.load) {
        co_await m_workspace.load();
        if (!self) {
            throw CancellationError();
        }
    }
    cancel.throwIfCancelled();
    if (m_isShuttingDown) {
        throw CancellationError();
    }
    co_await runTracked(QUuid::createUuid(), std::move(operation), std::move(cancel));
}

QCoro::Task<> OperationRunner::runTracked(QUuid id, RunStep operation, CancellationToken cancel)
{
    QPointer<OperationRunner> self(this);
    // The operation has a cancellation of its own, which shut-down pulls without the caller's.
    const CancellationToken own;
    const CancellationToken::Registration forward = cancel.onCancel([own] { own.cancel(); });
    m_operations.emplace(id, own);
    std::exception_ptr failure;
    try {
        own.throwIfCancelled();
        co_await operation(own);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        m_operations.erase(id);
        if (m_operations.empty()) {
            Q_EMIT operationsEnded();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> OperationRunner::perform(QString title, RunStep operation, Resolution resolved)
{
    QPointer<OperationRunner> self(this);
    try {
        co_await runOperation(std::move(operation));
        if (self && !m_isShuttingDown) {
            record(title, false);
            // The banner tells what is true now: the same operation went through this time.
            if (m_bannerFailure && m_bannerFailure->title == title) {
                clearBannerFailure();
            }
        }
    } catch (const CancellationError &) {
    } catch (...) {
        if (self && !m_isShuttingDown) {
            const QString message = errorReply(std::current_exception()).sentence;
            setError(message);
            m_bannerFailure = BannerFailure{title, message, std::move(resolved)};
            record(title + QStringLiteral(": ") + message, true);
        }
    }
}

void OperationRunner::recheckBanner()
{
    if (m_bannerFailure && m_bannerFailure->resolved && m_bannerFailure->resolved()) {
        clearBannerFailure();
    }
}

void OperationRunner::clearBannerFailure()
{
    // Another failure shown since keeps its banner.
    if (error() == m_bannerFailure->message) {
        setError(std::nullopt);
    }
    m_bannerFailure.reset();
}

QCoro::Task<> OperationRunner::waitForOperations()
{
    QPointer<OperationRunner> self(this);
    while (self && !m_operations.empty()) {
        co_await NextSignal(this, &OperationRunner::operationsEnded);
    }
}

void OperationRunner::launch(QObject *context, QCoro::Task<> task)
{
    launchReported(reporter(), context, std::move(task));
}

void OperationRunner::reportUnawaitedFailure(const QString &sentence)
{
    if (!m_isShuttingDown) {
        setError(sentence);
        record(sentence, true);
    }
}

LaunchReporter OperationRunner::reporter()
{
    return [self = QPointer<OperationRunner>(this)](const QString &sentence) {
        if (self) {
            self->reportUnawaitedFailure(sentence);
        }
    };
}

void OperationRunner::record(const QString &text, bool failed)
{
    m_viewState.record(text, failed);
}

void OperationRunner::setError(std::optional<QString> error)
{
    m_viewState.setError(std::move(error));
}

const std::optional<QString> &OperationRunner::error() const
{
    return m_viewState.error();
}

} // namespace kiv
