#include "core/sites/SiteRegistryWrite.h"

#include <utility>

#include <QtConcurrent/QtConcurrentRun>

#include "core/foundation/KIVPaths.h"

namespace kiv {

SiteRegistryWrite::SiteRegistryWrite(SiteRegistryDocument snapshot, QString folder, QString path,
                                     std::function<void()> undo)
    : m_undo(std::move(undo))
{
    m_written = QtConcurrent::run([snapshot = std::move(snapshot), folder = std::move(folder),
                                   path = std::move(path), failure = m_failure] {
        try {
            KIVPaths::ensureDirectory(folder);
            snapshot.write(path);
        } catch (...) {
            *failure = std::current_exception();
        }
    });
}

void SiteRegistryWrite::settle()
{
    if (m_settled) {
        return;
    }
    m_settled = true;
    m_written.waitForFinished();
    if (*m_failure && m_undo) {
        m_undo();
    }
    m_undo = nullptr;
}

} // namespace kiv
