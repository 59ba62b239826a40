// Finding, reading and writing a project's manifest file.
#include "core/projects/ProjectManifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FileDescriptor.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/SystemError.h"
#include "core/projects/ProjectDecodingError.h"
#include "core/projects/ProjectFields.h"
#include "core/sites/ProjectFolderPolicy.h"

namespace kiv {

namespace {

/// The mode of a new manifest: an ordinary project file, readable by the user's other tools.
constexpr mode_t newFileMode = 0644;

[[noreturn]] void refuseFile()
{
    throw KIVError(
        QStringLiteral("A KIV project configuration must be a regular JSON file smaller than 64 KB."));
}

[[noreturn]] void refuseContents()
{
    throw KIVError(
        QStringLiteral("This project configuration is not a valid JSON object. The file was preserved."));
}

bool isAcceptedFile(const struct stat &status)
{
    return S_ISREG(status.st_mode) && status.st_size >= 0 && status.st_size <= ProjectManifest::largestFile;
}

/// The file's bytes. The entry is examined without following a link, then opened without
/// following one and without waiting on a FIFO, and examined again, so a swap in between is
/// refused as well.
QByteArray readBounded(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat entry = {};
    if (lstat(encoded.constData(), &entry) != 0) {
        throwSystemError(errno, path);
    }
    if (!isAcceptedFile(entry)) {
        refuseFile();
    }
    const FileDescriptor file(open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen()) {
        if (errno == ELOOP) {
            refuseFile();
        }
        throwSystemError(errno, path);
    }
    struct stat opened = {};
    if (fstat(file.get(), &opened) != 0) {
        throwSystemError(errno, path);
    }
    if (!isAcceptedFile(opened) || opened.st_ino != entry.st_ino || opened.st_dev != entry.st_dev) {
        refuseFile();
    }
    QByteArray bytes = file.readUpTo(ProjectManifest::largestFile + 1, path, opened.st_size);
    if (bytes.size() > ProjectManifest::largestFile) {
        refuseContents();
    }
    return bytes;
}

/// The file's one JSON object. What a reader sees in the file is what is applied: the parser
/// would stop at a NUL and ignore what follows, and keep the last of two equal keys.
nlohmann::json parseObject(const QByteArray &bytes)
{
    if (bytes.contains('\0')) {
        refuseContents();
    }
    std::vector<std::set<std::string>> keysByObject;
    bool repeated = false;
    const nlohmann::json::parser_callback_t seeKeys =
        [&keysByObject, &repeated](int, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
            using Event = nlohmann::json::parse_event_t;
            if (event == Event::object_start) {
                keysByObject.emplace_back();
            } else if (event == Event::object_end) {
                keysByObject.pop_back();
            } else if (event == Event::key && !keysByObject.back().insert(parsed.get<std::string>()).second) {
                repeated = true;
            }
            return true;
        };
    const nlohmann::json document =
        nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), seeKeys, false);
    if (repeated || document.is_discarded() || !document.is_object()) {
        refuseContents();
    }
    return document;
}

/// The permission bits the written file gets: those of the file it replaces, else the usual ones.
mode_t replacementMode(const QString &path)
{
    struct stat entry = {};
    if (lstat(QFile::encodeName(path).constData(), &entry) != 0) {
        if (errno == ENOENT) {
            return newFileMode;
        }
        throwSystemError(errno, path);
    }
    // The rename would put the manifest in place of a folder, a link or a device; only a manifest
    // (a regular file) is ever replaced.
    if (!S_ISREG(entry.st_mode)) {
        throw KIVError(QStringLiteral("Save the project configuration to a regular file. KIV does not "
                                      "replace folders, links or devices."));
    }
    return entry.st_mode & 0666;
}

} // namespace

QString ProjectManifest::file(const QString &folder)
{
    const QDir directory(folder);
    const QString current = directory.filePath(filename);
    if (entryExists(current)) {
        return current;
    }
    const QString legacy = directory.filePath(legacyFilename);
    return entryExists(legacy) ? legacy : current;
}

ProjectManifest ProjectManifest::read(const QString &path)
{
    if (path.isEmpty()) {
        throw KIVError(QStringLiteral("Choose a local kiv.json file."));
    }
    const nlohmann::json document = parseObject(readBounded(path));
    static const std::initializer_list<std::string_view> keys{
        "schemaVersion",
        "name",
        "phpVersion",
        "nodeVersion",
        "group",
        "customDocumentRoot",
        "frontController",
        "nodeScript",
        "spaFallback",
        "responseHeaders",
        "directoryListing",
        "services",
        "environment",
        "network",
    };
    const QStringList unsupported = ProjectFields::unknownKeys(document, keys);
    if (!unsupported.isEmpty()) {
        throw KIVError(QStringLiteral("Unsupported project settings: ") +
                       unsupported.join(QStringLiteral(", ")) +
                       QStringLiteral(". kiv.json supports portable site settings and explicit service and "
                                      "reviewed network declarations."));
    }
    try {
        return document.get<ProjectManifest>();
    } catch (const ProjectDecodingError &error) {
        throw KIVError(
            QStringLiteral("Could not read kiv.json: check schemaVersion, name and field types. ") +
            QString::fromStdString(error.what()));
    } catch (const nlohmann::json::exception &error) {
        throw KIVError(
            QStringLiteral("Could not read kiv.json: check schemaVersion, name and field types. ") +
            QString::fromStdString(error.what()));
    }
}

QByteArray ProjectManifest::encoded() const
{
    const nlohmann::json document = *this;
    // Pretty-printed with sorted keys (the library's objects are ordered), "/" left unescaped
    // and text as UTF-8, so the file reads well in a project's source.
    QByteArray bytes = QByteArray::fromStdString(document.dump(2));
    bytes.append('\n');
    return bytes;
}

void ProjectManifest::write(const QString &path) const
{
    validate();
    if (path.isEmpty()) {
        throw KIVError(QStringLiteral("Save the project configuration to a local file."));
    }
    const QByteArray bytes = encoded();
    FileCommit::writeAtomically(path, bytes, replacementMode(path));
}

void ProjectManifest::checkExportFolder(const QString &path)
{
    if (!path.isEmpty() &&
        !ProjectFolderPolicy::isAllowed(parentPath(absolutePath(path)), KIVPaths::home())) {
        throw KIVError(
            QStringLiteral("Export the project file into a project folder: KIV never writes it into "
                           "the file system\u2019s root, a system folder, the home folder itself or "
                           "its hidden folders."));
    }
}

void ProjectManifest::exportTo(const QString &path) const
{
    checkExportFolder(path);
    write(path);
}

} // namespace kiv
