#include "core/foundation/ProcessExamination.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/foundation/ProgramReplacement.h"

namespace kiv::ProcessExamination {

namespace {

std::optional<QByteArray> linkTarget(const std::string &path)
{
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink(path.c_str(), buffer, PATH_MAX);
    if (length < 0) {
        return std::nullopt;
    }
    return QByteArray(buffer, static_cast<qsizetype>(length));
}

std::string procPath(std::int32_t pid, const char *entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

/// Real and effective user, from the status file.
std::optional<std::pair<uid_t, uid_t>> users(std::int32_t pid)
{
    QFile status(QString::fromStdString(procPath(pid, "status")));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (!line.startsWith("Uid:")) {
            continue;
        }
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool realOk = false;
        bool effectiveOk = false;
        const uint real = fields.value(0).toUInt(&realOk);
        const uint effective = fields.value(1).toUInt(&effectiveOk);
        if (!realOk || !effectiveOk) {
            return std::nullopt;
        }
        return std::pair<uid_t, uid_t>(real, effective);
    }
    return std::nullopt;
}

QStringList arguments(std::int32_t pid)
{
    QFile commandLine(QString::fromStdString(procPath(pid, "cmdline")));
    if (!commandLine.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList split;
    for (const QByteArray &argument : commandLine.read(256 * 1024).split('\0')) {
        split << QFile::decodeName(argument);
    }
    return split;
}

/// `path` without a trailing slash or dots, and with its links resolved when it exists.
QStringList spellings(const QString &path)
{
    QStringList forms{QDir::cleanPath(path)};
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (!resolved.isEmpty() && resolved != forms.front()) {
        forms << resolved;
    }
    return forms;
}

bool namesOneOf(const QString &path, const QStringList &folders)
{
    return !path.isEmpty() && folders.contains(QDir::cleanPath(path));
}

} // namespace

QString commandName(std::int32_t pid)
{
    QFile comm(QString::fromStdString(procPath(pid, "comm")));
    if (!comm.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(comm.read(64).trimmed());
}

bool matches(const OwnedCommandChildren::Identity &process, const Expected &expected)
{
    if (!process.isAlive()) {
        return false;
    }
    const std::int32_t pid = process.pid;
    const std::optional<std::pair<uid_t, uid_t>> user = users(pid);
    const auto allowed = [&](uid_t id) {
        return std::find(expected.users.begin(), expected.users.end(), id) != expected.users.end();
    };
    if (!user || !allowed(user->first) || !allowed(user->second)) {
        return false;
    }
    const std::optional<QByteArray> program = linkTarget(procPath(pid, "exe"));
    if (!program) {
        return false;
    }
    // A program replaced on disk by an update keeps running.
    const QString programPath = ProgramReplacement::originalPath(QFile::decodeName(*program));
    QStringList programs;
    for (const QString &expectedProgram : expected.programs) {
        programs << spellings(expectedProgram);
    }
    if (!namesOneOf(programPath, programs)) {
        return false;
    }
    QStringList folders;
    for (const QString &folder : expected.folders) {
        folders << spellings(folder);
    }
    bool ownFolder = false;
    if (const std::optional<QByteArray> directory = linkTarget(procPath(pid, "cwd"))) {
        ownFolder = namesOneOf(QFile::decodeName(*directory), folders);
    }
    const QStringList given = arguments(pid);
    for (qsizetype at = 1; !ownFolder && at < given.size(); ++at) {
        const QString &argument = given.at(at);
        ownFolder =
            namesOneOf(argument, folders) ||
            (argument == QLatin1String("-D") && namesOneOf(given.value(at + 1), folders)) ||
            (argument.startsWith(QLatin1String("--datadir=")) && namesOneOf(argument.mid(10), folders));
    }
    // Read again last: a number given out anew while the facts were read names another process.
    return ownFolder && process.isAlive();
}

bool holdsFolder(std::int32_t pid, const QStringList &folders)
{
    QStringList inside;
    for (const QString &folder : folders) {
        inside << spellings(folder);
    }
    const auto isInside = [&](const QByteArray &target) {
        const QString path = QFile::decodeName(target);
        return std::any_of(inside.begin(), inside.end(),
                           [&](const QString &form) { return path == form || path.startsWith(form + u'/'); });
    };
    if (const std::optional<QByteArray> directory = linkTarget(procPath(pid, "cwd"))) {
        if (isInside(*directory)) {
            return true;
        }
    }
    const std::string descriptors = procPath(pid, "fd");
    std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(descriptors.c_str()), ::closedir);
    if (!listing) {
        return false;
    }
    int seen = 0;
    while (const dirent *descriptor = ::readdir(listing.get())) {
        if (descriptor->d_name[0] == '.') {
            continue;
        }
        if (++seen > 1'048'576) {
            break;
        }
        if (const std::optional<QByteArray> target = linkTarget(descriptors + '/' + descriptor->d_name)) {
            if (isInside(*target)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace kiv::ProcessExamination
