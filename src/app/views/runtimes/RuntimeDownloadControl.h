#pragma once

#include <optional>

#include <QWidget>

#include "app/views/runtimes/RuntimesContext.h"
#include "core/software/RuntimeRelease.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kiv {

/// Where one catalogue release stands in the install queue, with the one action that fits:
/// install it, cancel it while it waits or runs, see why it failed and retry. It installs nothing
/// itself: the release goes to the model's install operation and the control mirrors the queue.
class RuntimeDownloadControl final : public QWidget
{
    Q_OBJECT
public:
    /// `title`: the install button's word when no queue state asks for another; none: the
    /// release's own action title.
    RuntimeDownloadControl(const RuntimesContext &context, RuntimeRelease release,
                           std::optional<QString> title, QWidget *parent = nullptr);

    const RuntimeRelease &release() const { return m_release; }
    /// Reads the queue again.
    void refresh();

private:
    QString releaseName() const;
    void install();
    void queue(const RuntimeRelease &release);
    void showFailure();

    Ref<RuntimeManager> m_runtimes;
    Ref<RuntimeInstallQueue> m_downloads;
    Ref<AppRuntimeChanges> m_changes;
    RuntimeRelease m_release;
    std::optional<QString> m_title;
    QLabel *m_clock = nullptr;
    QProgressBar *m_busy = nullptr;
    QLabel *m_state = nullptr;
    QToolButton *m_cancel = nullptr;
    QToolButton *m_failure = nullptr;
    QPushButton *m_install = nullptr;
    QLabel *m_installed = nullptr;
    QString m_failureText;
};

} // namespace kiv
