#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QTimer>

#include "core/profiling/PhpStormBreakpoints.h"

namespace kiv {

/// Keeps a site's debugger-routing marker file in step with the breakpoints saved in the IDE for
/// its project: once a second it reads the workspace, writes the marker while at least one
/// enabled PHP line breakpoint exists and removes it otherwise. Lives on the main thread; the
/// workspace read is small and bounded, so it runs there too.
class PhpStormBreakpointMonitor final : public QObject
{
public:
    PhpStormBreakpointMonitor(QString project, QString marker, QObject *parent = nullptr);

    /// Told about every new snapshot (the first refresh always reports one). Set before start().
    std::function<void(const PhpStormBreakpointSnapshot &)> onChange;

    /// Refreshes at once, then once a second until stop() or the monitor is destroyed.
    void start();
    /// Ends the polling and removes the marker, ignoring any failure.
    void stop();
    void refresh();

    const QString &marker() const { return m_marker; }

private:
    void updateMarker(bool active);

    const QString m_project;
    const QString m_marker;
    QTimer m_timer;
    std::optional<PhpStormBreakpointSnapshot> m_previous;
};

} // namespace kiv
