#pragma once

#include <chrono>

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace kiv {

/// Lets a wait for something to appear in a folder wake as soon as the folder changes (the
/// kernel's change notice) instead of at the end of its next pause. Main thread only.
class FolderChangeWake final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FolderChangeWake)

public:
    /// Watches `folder`, which exists; when it cannot be watched, every wait lasts its whole limit.
    explicit FolderChangeWake(const QString &folder);
    ~FolderChangeWake() override;

    /// Returns when the folder changed after this call or when `limit` has passed, whichever
    /// comes first.
    QCoro::Task<> wait(std::chrono::milliseconds limit);

Q_SIGNALS:
    void changed();

private:
    int m_watch = -1;
};

} // namespace kiv
