#include "core/serving/ProgramCheckMemory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <QDir>
#include <QFile>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/Sha256.h"

namespace kiv {

namespace {

/// Input files larger than this are not digested; their check simply runs every time.
constexpr qint64 largestInputFile = 2'000'000;
/// A start's checks are few and their keys stable, so only a stream of changed configurations
/// could fill the memory; it then starts afresh.
constexpr std::size_t mostRemembered = 512;

const QString freshFolderMark = QStringLiteral("\037fresh-folder\037");

class KeyWriter
{
public:
    explicit KeyWriter(QString freshFolder)
        : m_freshFolder(std::move(freshFolder))
    {}

    void addText(QString text)
    {
        if (!m_freshFolder.isEmpty()) {
            text.replace(m_freshFolder, freshFolderMark);
        }
        addBytes(text.toUtf8());
    }
    void addBytes(QByteArrayView bytes)
    {
        const qint64 size = bytes.size();
        m_digest.add(QByteArrayView(reinterpret_cast<const char *>(&size), sizeof size));
        m_digest.add(bytes);
    }
    /// The file's text, or a mark when it does not exist; false when it cannot be read whole.
    bool addFile(const QString &path)
    {
        addText(path);
        QFile file(path);
        if (!file.exists()) {
            addBytes("missing");
            return true;
        }
        if (!file.open(QIODevice::ReadOnly) || file.size() > largestInputFile) {
            return false;
        }
        const QByteArray bytes = file.read(largestInputFile + 1);
        if (bytes.size() > largestInputFile || file.error() != QFileDevice::NoError) {
            return false;
        }
        QByteArray text = bytes;
        if (!m_freshFolder.isEmpty()) {
            text.replace(m_freshFolder.toUtf8(), freshFolderMark.toUtf8());
        }
        addBytes(text);
        return true;
    }
    bool addFolder(const QString &path)
    {
        addText(path);
        const QDir folder(path);
        if (!folder.exists()) {
            addBytes("missing");
            return true;
        }
        const QStringList names = folder.entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        addBytes(QByteArray::number(names.size()));
        for (const QString &name : names) {
            const QString entry = folder.filePath(name);
            addText(name);
            if (QFileInfo(entry).isFile() && !addFile(entry)) {
                return false;
            }
        }
        return true;
    }
    QByteArray finish() { return m_digest.finish(); }

private:
    QString m_freshFolder;
    Sha256 m_digest;
};

/// Device, inode, size, modification and status-change times of the file at `path` (followed).
std::optional<QByteArray> fileIdentity(const QString &path)
{
    struct stat status
    {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    const std::int64_t values[] = {
        static_cast<std::int64_t>(status.st_dev),          static_cast<std::int64_t>(status.st_ino),
        static_cast<std::int64_t>(status.st_size),         static_cast<std::int64_t>(status.st_mtim.tv_sec),
        static_cast<std::int64_t>(status.st_mtim.tv_nsec), static_cast<std::int64_t>(status.st_ctim.tv_sec),
        static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
    return QByteArray(reinterpret_cast<const char *>(values), sizeof values);
}

} // namespace

std::optional<QByteArray> ProgramCheckMemory::key(const ProgramCheck &check)
{
    const ProcessRunner::Request &request = check.request;
    const QString program = canonicalPath(request.executable);
    const std::optional<QByteArray> identity = fileIdentity(program);
    if (!identity) {
        return std::nullopt;
    }
    KeyWriter key(check.freshFolder);
    key.addText(request.executable);
    key.addText(program);
    key.addBytes(*identity);
    key.addBytes(QByteArray::number(request.arguments.size()));
    for (const QString &argument : request.arguments) {
        key.addText(argument);
    }
    key.addText(request.directory.value_or(QStringLiteral("\037no folder")));
    key.addBytes(request.standardInput.value_or(QByteArray("\037no input")));
    // The whole environment the program gets, so a change of KIV's own environment counts too.
    const EnvironmentMap environment =
        adjustedEnvironment(KIVPaths::processEnvironment(), request.environment, request.removingEnvironment);
    key.addBytes(QByteArray::number(static_cast<qulonglong>(environment.size())));
    for (const auto &[name, value] : environment) {
        key.addText(name);
        key.addText(value);
    }
    key.addBytes(QByteArray::number(check.files.size()));
    for (const QString &file : check.files) {
        if (!key.addFile(file)) {
            return std::nullopt;
        }
    }
    key.addBytes(QByteArray::number(check.libraries.size()));
    for (const QString &library : check.libraries) {
        const QString resolved = canonicalPath(library);
        key.addText(resolved);
        key.addBytes(fileIdentity(resolved).value_or(QByteArray("missing")));
    }
    key.addBytes(QByteArray::number(check.folders.size()));
    for (const QString &folder : check.folders) {
        if (!key.addFolder(folder)) {
            return std::nullopt;
        }
    }
    return key.finish();
}

QCoro::Task<ProcessResult> ProgramCheckMemory::run(ProgramCheck check, CancellationToken cancel)
{
    const std::optional<QByteArray> before = key(check);
    if (before) {
        if (const auto found = m_passed.find(*before); found != m_passed.end()) {
            // A copy: QCoro's co_return moves from what it is given, which would empty the entry.
            ProcessResult remembered = found->second;
            co_return remembered;
        }
    }
    ProcessRunner::Request request = check.request;
    ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
    result.requireSuccess();
    // A program or file replaced while it ran: the answer may belong to either, so it is not kept.
    if (before && key(check) == before) {
        if (m_passed.size() >= mostRemembered) {
            m_passed.clear();
        }
        m_passed.insert_or_assign(*before, result);
    }
    co_return result;
}

void ProgramCheckMemory::clear()
{
    m_passed.clear();
}

} // namespace kiv
