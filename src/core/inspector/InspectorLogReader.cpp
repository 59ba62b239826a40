#include "core/inspector/InspectorLogReader.h"

#include <sys/stat.h>

#include <cerrno>

#include <QFile>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/SystemError.h"

namespace kiv {

InspectorLogReader::InspectorLogReader(std::int64_t maximumBytes)
    : m_maximumBytes(maximumBytes)
{}

std::optional<InspectorLogReader::Revision> InspectorLogReader::revision(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        throwSystemError(errno, path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw KIVError(QStringLiteral("Choose a regular log file."));
    }
    return Revision{.path = path,
                    .device = static_cast<std::int32_t>(status.st_dev),
                    .inode = static_cast<std::uint64_t>(status.st_ino),
                    .size = static_cast<std::int64_t>(status.st_size),
                    .modifiedSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec),
                    .modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                    .changedSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec),
                    .changedNanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

std::optional<InspectorLogSnapshot> InspectorLogReader::publish(InspectorLogSnapshot snapshot)
{
    m_current = Update{.snapshot = snapshot, .generation = QUuid::createUuid()};
    return snapshot;
}

std::optional<InspectorLogSnapshot> InspectorLogReader::readIfChanged(const QString &path, bool force,
                                                                      const CancellationToken &cancel)
{
    const std::lock_guard lock(m_mutex);
    cancel.throwIfCancelled();
    const std::optional<Revision> next = revision(path);
    if (!next) {
        if (!force && m_missingPath == path && !m_revision) {
            return std::nullopt; // the missing state was already published for this file
        }
        m_revision.reset();
        m_missingPath = path;
        return publish(InspectorLogSnapshot{});
    }
    if (!force && m_revision == next) {
        return std::nullopt;
    }
    InspectorLogSnapshot snapshot = InspectorLogs::read(path, m_maximumBytes);
    cancel.throwIfCancelled();
    const std::optional<Revision> after = revision(path);
    // A file that changed while it was read is read again by the next call, forced or not.
    if (after == next) {
        m_revision = next;
    } else {
        m_revision.reset();
    }
    m_missingPath.reset();
    return publish(std::move(snapshot));
}

QCoro::Task<std::optional<InspectorLogSnapshot>>
InspectorLogReader::readIfChangedInBackground(std::shared_ptr<InspectorLogReader> reader, QString path,
                                              bool force, CancellationToken cancel)
{
    auto work = [reader, path, force, cancel] { return reader->readIfChanged(path, force, cancel); };
    co_return co_await runInBackground(std::move(work));
}

std::optional<InspectorLogReader::Update> InspectorLogReader::current() const
{
    const std::lock_guard lock(m_mutex);
    return m_current;
}

} // namespace kiv
