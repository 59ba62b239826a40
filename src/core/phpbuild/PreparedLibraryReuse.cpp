#include "core/phpbuild/PreparedLibraryReuse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/JsonQt.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessResult.h"
#include "core/foundation/ProcessRunner.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"
#include "core/php/ManagedPHPExtensionInstaller.h"
#include "core/php/PHPConfiguration.h"
#include "core/phpbuild/CompilerEnvironment.h"
#include "core/phpbuild/LibrarySymbolCheck.h"
#include "platform/host/HostPlatform.h"

namespace kiv::PreparedLibraryReuse {

namespace {

const QStringList libraryFolders{QStringLiteral("include"), QStringLiteral("lib"), QStringLiteral("bin"),
                                 QStringLiteral("source-licenses")};
constexpr qint64 largestInventory = 15'999'999;
constexpr qint64 largestFile = 511'999'999;
constexpr std::size_t largestFileCount = 29'999;
const char *const checkedLibraries[] = {"libcurl.a", "libidn2.a"};

QString digestOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    Sha256 hash;
    QByteArray block(1 << 20, Qt::Uninitialized);
    qint64 read = 0;
    while ((read = file.read(block.data(), block.size())) > 0) {
        hash.add(QByteArrayView(block.constData(), read));
    }
    return read < 0 ? QString() : QString::fromLatin1(hash.finish().toHex());
}

/// Every entry below `folder`, links reported and never followed.
QStringList dependencyEntries(const QString &folder)
{
    if (!QFileInfo(folder).isReadable()) {
        throw KIVError(QStringLiteral("The prepared PHP dependency directory cannot be read."));
    }
    QStringList entries;
    QDirIterator iterator(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                          QDirIterator::Subdirectories);
    while (iterator.hasNext()) {
        entries << iterator.next();
    }
    return entries;
}

bool hasWhiteSpace(const QString &path)
{
    return std::any_of(path.begin(), path.end(), [](QChar c) { return c.isSpace(); });
}

/// Recreates the link `from` at `to` with the same target text.
void copyLink(const QString &from, const QString &to)
{
    QByteArray target(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = ::readlink(QFile::encodeName(from).constData(), target.data(), target.size());
    if (length < 0) {
        throwSystemError(errno, from);
    }
    target.truncate(length);
    if (::symlink(target.constData(), QFile::encodeName(to).constData()) != 0) {
        throwSystemError(errno, to);
    }
}

/// Copies the prefix as it is: links stay links (outside the verified library folders a prefix
/// may hold them), and a special file is refused rather than read (a pipe would block the copy).
void copyTree(const QString &from, const QString &to)
{
    KIVPaths::ensureDirectory(to);
    const QDir source(from);
    for (const QFileInfo &entry :
         source.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isSymLink()) {
            copyLink(entry.filePath(), target);
        } else if (entry.isDir()) {
            copyTree(entry.filePath(), target);
        } else if (!entry.isFile()) {
            throwSystemError(ENOTSUP, entry.filePath());
        } else if (!QFile::copy(entry.filePath(), target)) {
            throwSystemError(QFileInfo::exists(target) ? EEXIST : EIO, target);
        }
    }
}

void writeExecutable(const QString &path, const QString &text)
{
    PHPConfiguration::writePrivate(text.toUtf8(), path);
    if (::chmod(QFile::encodeName(path).constData(), 0755) != 0) {
        throwSystemError(errno, path);
    }
}

QString pgConfigScript(const QString &wrapper)
{
    const QString w = ManagedPHPDependencyBuilder::shellQuoted(wrapper);
    return QStringLiteral("#!/bin/sh\ncase \"$1\" in\n"
                          "  --includedir) exec %1 --variable=includedir libpq ;;\n"
                          "  --libdir) exec %1 --variable=libdir libpq ;;\n"
                          "  --version) printf 'PostgreSQL '; exec %1 --modversion libpq ;;\n"
                          "  *) exit 1 ;;\nesac")
        .arg(w);
}

/// Refuses a prefix whose libcurl or libidn2 imports a C library interface newer than this
/// system's. A static archive's undefined symbols carry no version, so only a shared object
/// stored under an archive's name can fail. A prefix without either library (a recipe that
/// builds no curl) has nothing to check: its recipe's required files say what it must hold.
QCoro::Task<> checkLibrarySymbols(QString source, CancellationToken cancel)
{
    for (const char *name : checkedLibraries) {
        const QString library = QString::fromLatin1(name);
        const QString path = source + QStringLiteral("/lib/") + library;
        if (!QFileInfo(path).isFile()) {
            continue;
        }
        ProcessRunner::Request request{
            .executable = QStringLiteral("/usr/bin/nm"),
            .arguments = {QStringLiteral("-u"), path},
            .environment = {{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin")}},
            .timeout = 30,
            .outputLimit = 2'000'000,
        };
        const ProcessResult result = co_await ProcessRunner::run(std::move(request), cancel);
        result.requireSuccess();
        LibrarySymbolCheck::validate(result.stdout, library,
                                     QString::fromLatin1(LibrarySymbolCheck::oldestSupportedCLibrary));
    }
}

void relocateCopy(const QString &copy, const QStringList &oldPaths)
{
    for (const QString &entry : dependencyEntries(copy)) {
        const QFileInfo info(entry);
        const QString suffix = info.suffix();
        if ((suffix != QLatin1String("pc") && suffix != QLatin1String("la") &&
             suffix != QLatin1String("mk")) ||
            !info.isFile() || info.isSymLink()) {
            continue;
        }
        QFile file(entry);
        if (!file.open(QIODevice::ReadOnly)) {
            throwSystemError(EACCES, entry);
        }
        const QByteArray bytes = file.readAll();
        QString text = QString::fromUtf8(bytes);
        if (text.toUtf8() != bytes) {
            throwSystemError(EILSEQ, entry);
        }
        for (const QString &old : oldPaths) {
            text.replace(old, copy);
        }
        PHPConfiguration::writePrivate(text.toUtf8(), entry);
    }
}

} // namespace

QByteArray inventoryOf(const QString &prefix, const QString &architecture)
{
    nlohmann::json files = nlohmann::json::object();
    for (const QString &folder : libraryFolders) {
        const QString root = prefix + QLatin1Char('/') + folder;
        if (!QFileInfo(root).isDir()) {
            continue;
        }
        for (const QString &entry : dependencyEntries(root)) {
            const QFileInfo info(entry);
            if (info.isFile() && !info.isSymLink()) {
                files[QDir(prefix).relativeFilePath(entry).toStdString()] = digestOf(entry).toStdString();
            }
        }
    }
    const nlohmann::json inventory{{"architecture", architecture.toStdString()}, {"files", files}};
    return QByteArray::fromStdString(inventory.dump(2));
}

namespace {

/// What a prepared prefix's inventory lists, once it is for this architecture and of a
/// reasonable size.
struct ReuseInventory
{
    QByteArray bytes;
    std::map<std::string, std::string> files;
};

ReuseInventory readReuseInventory(const QString &source)
{
    const QString inventoryPath = source + QLatin1Char('/') + inventoryName;
    QFile inventoryFile(inventoryPath);
    if (!inventoryFile.open(QIODevice::ReadOnly)) {
        throwSystemError(QFileInfo::exists(inventoryPath) ? EACCES : ENOENT, inventoryPath);
    }
    if (inventoryFile.size() > largestInventory) {
        throw KIVError(QStringLiteral("The prepared-library inventory is too large."));
    }
    ReuseInventory read;
    read.bytes = inventoryFile.readAll();
    const nlohmann::json inventory = nlohmann::json::parse(read.bytes.toStdString());
    const std::string architecture = inventory.at("architecture").get<std::string>();
    read.files = inventory.at("files").get<std::map<std::string, std::string>>();
    if (QString::fromStdString(architecture) != HostPlatform::current().architecture || read.files.empty() ||
        read.files.size() > largestFileCount) {
        throw KIVError(QStringLiteral("Prepared PHP libraries do not match this build architecture."));
    }

    return read;
}

/// Throws unless the prefix's library folders hold exactly the listed files, each intact, no
/// link and nothing outside, and every required file among them.
void verifyPreparedFiles(const QString &source, const std::map<std::string, std::string> &files,
                         const QStringList &requiredFiles, const CancellationToken &cancel)
{
    static const QRegularExpression digestPattern(QStringLiteral("\\A[a-f0-9]{64}\\z"));
    std::set<std::string> seen;
    for (const QString &folder : libraryFolders) {
        const QFileInfo folderInfo(source + QLatin1Char('/') + folder);
        if (!folderInfo.isDir() || folderInfo.isSymLink()) {
            throw KIVError(QStringLiteral("The prepared PHP dependency prefix is incomplete."));
        }
        for (const QString &entry : dependencyEntries(folderInfo.filePath())) {
            cancel.throwIfCancelled();
            const QFileInfo info(entry);
            if (info.isSymLink()) {
                throw KIVError(QStringLiteral("Prepared PHP dependencies must not contain symbolic links."));
            }
            if (info.isDir()) {
                continue;
            }
            const QString canonical = info.canonicalFilePath();
            if (!canonical.startsWith(source + QLatin1Char('/'))) {
                throw KIVError(QStringLiteral("A prepared PHP dependency points outside its prefix."));
            }
            const std::string relative = canonical.mid(source.size() + 1).toStdString();
            const auto listed = files.find(relative);
            const bool intact = info.isFile() && info.size() <= largestFile && listed != files.end() &&
                                digestPattern.match(QString::fromStdString(listed->second)).hasMatch() &&
                                digestOf(entry) == QString::fromStdString(listed->second);
            if (!intact) {
                throw KIVError(QStringLiteral("A prepared PHP library failed its file checksum: ") +
                               QString::fromStdString(relative));
            }
            seen.insert(relative);
        }
    }
    std::set<std::string> listedNames;
    for (const auto &[name, digest] : files) {
        listedNames.insert(name);
    }
    const bool complete = seen == listedNames && std::all_of(requiredFiles.begin(), requiredFiles.end(),
                                                             [&seen](const QString &file) {
                                                                 return seen.contains(file.toStdString());
                                                             });
    if (!complete) {
        throw KIVError(
            QStringLiteral("The prepared PHP libraries are incomplete or contain unlisted files."));
    }
}

} // namespace

QCoro::Task<ManagedPHPDependencyBuilder::Prepared> reuseLibraries(QString from, QString directory,
                                                                  QStringList requiredFiles,
                                                                  QString compilerLauncher,
                                                                  CancellationToken cancel)
{
    const QString given = QDir::cleanPath(QDir::current().absoluteFilePath(from));
    const QString source =
        QFileInfo(given).canonicalFilePath().isEmpty() ? given : QFileInfo(given).canonicalFilePath();
    const ReuseInventory inventory = readReuseInventory(source);
    verifyPreparedFiles(source, inventory.files, requiredFiles, cancel);
    co_await checkLibrarySymbols(source, cancel);

    const QString copy = directory + QStringLiteral("/prefix");
    if (QFileInfo::exists(copy) || QFileInfo(copy).isSymLink() || hasWhiteSpace(copy)) {
        throw KIVError(QStringLiteral("Use a new space-free directory when reusing PHP libraries."));
    }
    KIVPaths::ensureDirectory(directory);
    copyTree(source, copy);

    // The original platform also lists both spellings of its temporary folder here; on Linux
    // the resolved path already stands for a prefix reached through a linked temporary folder.
    QStringList oldPaths{given, source};
    oldPaths.removeDuplicates();
    std::sort(oldPaths.begin(), oldPaths.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    relocateCopy(copy, oldPaths);
    ManagedPHPExtensionInstaller::relocateMetadata(copy);
    const QString wrapper = copy + QStringLiteral("/bin/pkg-config");
    writeExecutable(wrapper, ManagedPHPDependencyBuilder::pkgConfigWrapper(copy));
    writeExecutable(copy + QStringLiteral("/bin/pg_config"), pgConfigScript(wrapper));

    EnvironmentMap environment = co_await CompilerEnvironment::make(compilerLauncher, cancel);
    ManagedPHPDependencyBuilder::pointAtPrefix(environment, copy);
    environment =
        co_await ManagedPHPDependencyBuilder::completeEnvironment(std::move(environment), copy, cancel);

    PHPConfiguration::writePrivate(inventory.bytes,
                                   copy + QStringLiteral("/source-licenses/kiv-reused-libraries.json"));
    co_return ManagedPHPDependencyBuilder::Prepared{
        .prefix = copy, .environment = environment, .pkgConfig = wrapper};
}

} // namespace kiv::PreparedLibraryReuse
