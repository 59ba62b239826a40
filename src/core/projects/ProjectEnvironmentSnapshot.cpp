#include "core/projects/ProjectEnvironmentSnapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QFile>
#include <QUuid>

#include "core/foundation/FileDescriptor.h"
#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

const char *const environmentName = ".env";

[[noreturn]] void refuse(const char *sentence)
{
    throw KIVError(QString::fromUtf8(sentence));
}

/// The project folder itself, reached without following a link at its last step: a folder that
/// was swapped for a link after the review must not redirect the write somewhere else.
FileDescriptor openProject(const QString &project)
{
    FileDescriptor folder(
        open(QFile::encodeName(project).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isOpen()) {
        refuse("The project folder is no longer available.");
    }
    return folder;
}

QString identityOf(const struct stat &status)
{
    return QStringLiteral("%1:%2:%3:%4")
        .arg(static_cast<qulonglong>(status.st_dev))
        .arg(static_cast<qulonglong>(status.st_ino))
        .arg(static_cast<qlonglong>(status.st_mtim.tv_sec))
        .arg(static_cast<qlonglong>(status.st_mtim.tv_nsec));
}

/// Removes the staged file unless it was renamed into place, and closes it, on every way out.
class StagedFile
{
public:
    StagedFile(int folder, QByteArray name, FileDescriptor file)
        : m_folder(folder)
        , m_name(std::move(name))
        , m_file(std::move(file))
    {}
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;
    ~StagedFile()
    {
        m_file.reset();
        if (!m_renamed) {
            unlinkat(m_folder, m_name.constData(), 0);
        }
    }

    int descriptor() const { return m_file.get(); }
    const QByteArray &name() const { return m_name; }
    void markRenamed() { m_renamed = true; }

private:
    int m_folder;
    QByteArray m_name;
    FileDescriptor m_file;
    bool m_renamed = false;
};

} // namespace

ProjectEnvironmentSnapshot ProjectEnvironmentSnapshot::read(const QString &project)
{
    const FileDescriptor folder = openProject(project);
    const FileDescriptor file(
        openat(folder.get(), environmentName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.isOpen()) {
        if (errno == ENOENT) {
            return {};
        }
        refuse("The project's .env must be a readable regular file, not a symlink.");
    }
    struct stat status = {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > largestFile) {
        refuse("The project's .env must be a regular file smaller than 1 MB.");
    }
    QByteArray bytes;
    try {
        bytes = file.readUpTo(status.st_size + 1, project + QStringLiteral("/.env"), status.st_size);
    } catch (const std::system_error &) {
        refuse("The project's .env changed while it was being read. Review provisioning again.");
    }
    if (bytes.size() != status.st_size) {
        refuse("The project's .env changed while it was being read. Review provisioning again.");
    }
    ProjectEnvironmentSnapshot snapshot;
    snapshot.data = std::move(bytes);
    snapshot.identity = identityOf(status);
    snapshot.permissions = static_cast<std::uint16_t>(status.st_mode & 0777);
    return snapshot;
}

void ProjectEnvironmentSnapshot::write(const QByteArray &contents, const QString &project) const
{
    if (read(project) != *this) {
        refuse("The project's .env changed after review. No variables were replaced; review provisioning "
               "again.");
    }
    const FileDescriptor folder = openProject(project);
    const QByteArray name =
        ".kiv-env-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toUtf8();
    FileDescriptor created(
        openat(folder.get(), name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created.isOpen()) {
        refuse("The project's .env could not be staged.");
    }
    StagedFile staged(folder.get(), name, std::move(created));
    const ssize_t written =
        ::write(staged.descriptor(), contents.constData(), static_cast<size_t>(contents.size()));
    if (written != static_cast<ssize_t>(contents.size()) || fchmod(staged.descriptor(), permissions) != 0 ||
        fsync(staged.descriptor()) != 0) {
        refuse("The project's .env could not be saved. The original was preserved.");
    }
    if (read(project) != *this) {
        refuse("The project's .env changed while provisioning was finishing. The original was preserved.");
    }
    if (renameat(folder.get(), staged.name().constData(), folder.get(), environmentName) != 0) {
        refuse("The project's .env could not be replaced. The original was preserved.");
    }
    staged.markRenamed();
}

} // namespace kiv
