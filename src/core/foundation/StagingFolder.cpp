#include "core/foundation/StagingFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <QFile>
#include <QUuid>

#include "core/foundation/SystemError.h"

namespace kiv {

StagingFolder::StagingFolder(const QString &parent, const QString &prefix)
    : m_path(parent + QLatin1Char('/') + prefix +
             QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
{
    if (mkdir(QFile::encodeName(m_path).constData(), 0700) != 0) {
        const QString failed = std::exchange(m_path, QString());
        throwSystemError(errno, failed);
    }
}

StagingFolder::~StagingFolder()
{
    remove();
}

StagingFolder::StagingFolder(StagingFolder &&other) noexcept
    : m_path(std::exchange(other.m_path, QString()))
{}

StagingFolder &StagingFolder::operator=(StagingFolder &&other) noexcept
{
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, QString());
    }
    return *this;
}

QString StagingFolder::filePath(const QString &relative) const
{
    return m_path + QLatin1Char('/') + relative;
}

void StagingFolder::release()
{
    m_path.clear();
}

void StagingFolder::remove() noexcept
{
    if (m_path.isEmpty()) {
        return;
    }
    // remove_all deletes links themselves, never what they point to; leftovers it cannot delete
    // are not worth failing the operation over.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(m_path).toStdString()), ignored);
    m_path.clear();
}

} // namespace kiv
