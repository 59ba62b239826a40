#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"

namespace kiv {

/// What the Xdebug and SPX managers publish about installing their extension: whether an
/// installation runs, its progress text, its last failure and a revision that counts every change
/// of the installed files. Each real change calls `changed`; lives on the main thread inside its
/// manager.
class InspectorInstallState
{
public:
    explicit InspectorInstallState(std::function<void()> changed);

    bool isInstalling() const { return m_isInstalling; }
    const QString &progress() const { return m_progress; }
    const std::optional<QString> &error() const { return m_error; }
    std::uint64_t installationRevision() const { return m_installationRevision; }

    void setProgress(const QString &progress);
    void setError(const std::optional<QString> &error);
    /// The installed files changed: clears progress and error and counts a new revision, telling
    /// `changed` even when nothing else did.
    void recordInstallationChange();

    /// Runs `steps` with `isInstalling` set. Success leaves `readyText` as the progress;
    /// cancellation leaves "Installation cancelled." and throws CancellationError; any other failure
    /// publishes its sentence as the error, leaves `failedText` and is rethrown. `owner` holds this
    /// state: once it is gone the outcome is only passed on.
    QCoro::Task<QString> run(QPointer<QObject> owner, std::function<QCoro::Task<QString>()> steps,
                             QString readyText, QString failedText, CancellationToken cancel);

private:
    void setInstalling(bool installing);

    std::function<void()> m_changed;
    bool m_isInstalling = false;
    QString m_progress;
    std::optional<QString> m_error;
    std::uint64_t m_installationRevision = 0;
};

} // namespace kiv
