#include "core/profiling/InspectorInstallState.h"

#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"

namespace kiv {

InspectorInstallState::InspectorInstallState(std::function<void()> changed)
    : m_changed(std::move(changed))
{}

void InspectorInstallState::setInstalling(bool installing)
{
    if (m_isInstalling != installing) {
        m_isInstalling = installing;
        m_changed();
    }
}

void InspectorInstallState::setProgress(const QString &progress)
{
    if (m_progress != progress) {
        m_progress = progress;
        m_changed();
    }
}

void InspectorInstallState::setError(const std::optional<QString> &error)
{
    if (m_error != error) {
        m_error = error;
        m_changed();
    }
}

void InspectorInstallState::recordInstallationChange()
{
    setProgress(QString());
    setError(std::nullopt);
    ++m_installationRevision;
    m_changed();
}

QCoro::Task<QString> InspectorInstallState::run(QPointer<QObject> owner,
                                                std::function<QCoro::Task<QString>()> steps,
                                                QString readyText, QString failedText,
                                                CancellationToken cancel)
{
    cancel.throwIfCancelled();
    setInstalling(true);
    setError(std::nullopt);
    setProgress(QString());

    std::exception_ptr failure;
    QString installed;
    try {
        QCoro::Task<QString> running = steps();
        installed = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!owner) {
        // This state went with its owner; nothing is left to publish.
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return installed;
    }
    if (!failure) {
        setProgress(readyText);
        setInstalling(false);
        co_return installed;
    }
    const ErrorReply reply = errorReply(failure);
    if (cancel.isCancelled() || reply.kind == ErrorKind::cancelled) {
        setError(std::nullopt);
        setProgress(QStringLiteral("Installation cancelled."));
        setInstalling(false);
        throw CancellationError();
    }
    setError(reply.sentence);
    setProgress(failedText);
    setInstalling(false);
    std::rethrow_exception(failure);
}

} // namespace kiv
