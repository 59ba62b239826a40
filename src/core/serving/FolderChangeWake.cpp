#include "core/serving/FolderChangeWake.h"
#include "core/foundation/NextSignal.h"

namespace kiv {

FolderChangeWake::FolderChangeWake(const QString &folder)
{
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] { Q_EMIT changed(); });
    m_watcher.addPath(folder);
}

QCoro::Task<> FolderChangeWake::wait(std::chrono::milliseconds limit)
{
    co_await NextSignal(this, &FolderChangeWake::changed, limit);
}

} // namespace kiv
