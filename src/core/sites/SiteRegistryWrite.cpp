#include "core/sites/SiteRegistryWrite.h"

#include <utility>

#include <QtConcurrent/QtConcurrentRun>

#include "core/foundation/KIVPaths.h"

namespace kiv {

std::shared_ptr<SiteRegistryWrite> SiteRegistryWrite::start(SiteRegistryDocument snapshot, QString folder,
                                                            QString path, std::function<void()> undo)
{
    std::shared_ptr<SiteRegistryWrite> write(new SiteRegistryWrite);
    write->m_failure = std::make_shared<std::exception_ptr>();
    write->m_undo = std::move(undo);
    write->m_written = QtConcurrent::run([snapshot = std::move(snapshot), folder = std::move(folder),
                                          path = std::move(path), failure = write->m_failure] {
        try {
            KIVPaths::ensureDirectory(folder);
            snapshot.write(path);
        } catch (...) {
            *failure = std::current_exception();
        }
    });
    return write;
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
