#include "core/profiling/PhpStormBreakpointMonitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>

#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

namespace kiv {
namespace {

constexpr char markerText[] = "Saved PHP breakpoints are active.\n";

bool exists(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

void removeFile(const QString &path)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throwSystemError(errno, path);
}

} // namespace

PhpStormBreakpointMonitor::PhpStormBreakpointMonitor(QString project, QString marker, QObject *parent)
    : QObject(parent)
    , m_project(std::move(project))
    , m_marker(std::move(marker))
{
    m_timer.setInterval(1000);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PhpStormBreakpointMonitor::refresh);
}

void PhpStormBreakpointMonitor::start()
{
    refresh();
    m_timer.start();
}

void PhpStormBreakpointMonitor::stop()
{
    m_timer.stop();
    ::unlink(QFile::encodeName(m_marker).constData());
}

void PhpStormBreakpointMonitor::refresh()
{
    PhpStormBreakpointSnapshot snapshot = PhpStormBreakpoints::inspect(m_project);
    try {
        updateMarker(snapshot.isActive());
    } catch (const std::exception &error) {
        ::unlink(QFile::encodeName(m_marker).constData());
        snapshot = {0, QStringLiteral("Breakpoint routing could not be updated: ") + describeError(error)};
    }
    if (m_previous == snapshot)
        return;
    m_previous = snapshot;
    if (onChange)
        onChange(snapshot);
}

// Writes only when the marker must appear and deletes only when it must go, so an unchanged
// workspace costs no file-system writes.
void PhpStormBreakpointMonitor::updateMarker(bool active)
{
    const bool present = exists(m_marker);
    if (!active) {
        if (present)
            removeFile(m_marker);
        return;
    }
    if (present)
        return;
    FileCommit::writeAtomically(m_marker, QByteArrayView(markerText, sizeof markerText - 1), 0600);
    if (::chmod(QFile::encodeName(m_marker).constData(), 0600) != 0)
        throwSystemError(errno, m_marker);
}

} // namespace kiv
