#include "core/foundation/KIVPaths.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/foundation/CanonicalPath.h"
#include "core/foundation/KIVIdentity.h"
#include "core/foundation/SystemError.h"

namespace kiv::KIVPaths {

namespace {

const QStringList childPathPrefix{
    QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin"),
    QStringLiteral("/usr/bin"),          QStringLiteral("/bin"),
    QStringLiteral("/usr/sbin"),         QStringLiteral("/sbin"),
};

QStringList inheritedPathEntries(const EnvironmentMap &environment)
{
    const auto path = environment.find(QStringLiteral("PATH"));
    if (path == environment.end()) {
        return {};
    }
    QStringList kept;
    for (const QString &entry : path->second.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (!entry.contains(foreignToolFolderMarker)) {
            kept.append(entry);
        }
    }
    return kept;
}

bool belongsToForeignTool(const QString &path)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    for (const QString &component : resolved.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QString lower = component.toLower();
        if (lower == QLatin1String("ruru") || lower == QLatin1String("ruru.app")) {
            return true;
        }
    }
    return false;
}

} // namespace

namespace {

/// The home folder as HOME or the account database writes it, unchanged.
QString writtenHome()
{
    // The same rule as the front program's, so the app, the full client and the shims find one
    // data root: Qt would answer "/" when HOME is unset or empty.
    const QByteArray variable = qgetenv("HOME");
    if (!variable.isEmpty()) {
        return QFile::decodeName(variable);
    }
    const passwd *account = getpwuid(getuid());
    return account != nullptr && account->pw_dir != nullptr ? QFile::decodeName(account->pw_dir)
                                                            : QStringLiteral("/");
}

/// The variables that choose the data root, alone: the root is asked for often, and the whole
/// environment is far larger.
EnvironmentMap dataRootVariables()
{
    EnvironmentMap variables;
    for (const QString &name : {KIVIdentity::customHomeVariable, KIVIdentity::legacyCustomHomeVariable}) {
        if (qEnvironmentVariableIsSet(name.toUtf8().constData())) {
            variables.emplace(name, qEnvironmentVariable(name.toUtf8().constData()));
        }
    }
    return variables;
}

} // namespace

QString home()
{
    // One meaning of the home for the settings, the data root and the project rules: the
    // kernel's. A ".." after a link leads to the parent of the link's target, which a cleaning of
    // the text misses; without "..", the cleaned text names the same folder and keeps its form.
    const QString written = writtenHome();
    const bool climbs = written.split(QLatin1Char('/')).contains(QStringLiteral(".."));
    return climbs ? resolvedPath(written) : QDir::cleanPath(written);
}

QString resolvedHome()
{
    return resolvedPath(writtenHome());
}

QString configuration()
{
    const QString variable = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    // Taken as written, as every other program reading it does.
    return variable.startsWith(QLatin1Char('/')) ? variable : home() + QStringLiteral("/.config");
}

QString root()
{
    return KIVIdentity::dataRoot(home(), dataRootVariables());
}

QString bin()
{
    return root() + QStringLiteral("/bin");
}

QString logs()
{
    return root() + QStringLiteral("/logs");
}

QString runtimes()
{
    return root() + QStringLiteral("/runtimes");
}

QString services()
{
    return root() + QStringLiteral("/services");
}

QString projects()
{
    if (KIVIdentity::hasCustomHome(dataRootVariables())) {
        return root() + QStringLiteral("/Projects");
    }
    return QDir(home()).filePath(KIVIdentity::name);
}

std::optional<QString> homebrew()
{
    for (const QString &candidate :
         {QStringLiteral("/opt/homebrew/bin/brew"), QStringLiteral("/usr/local/bin/brew")}) {
        if (isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

QString sessionTemporary()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && isPrivateRuntimeFolder(runtime)) {
        return QDir::cleanPath(runtime);
    }
    return privateTemporary();
}

bool isPrivateRuntimeFolder(const QString &folder)
{
    struct stat status = {};
    return lstat(QFile::encodeName(folder).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & 022) == 0;
}

QString privateTemporary()
{
    static std::mutex guard;
    static QString made;
    const std::lock_guard lock(guard);
    // The service account may have been let through it, as through a runtime folder.
    if (!made.isEmpty() && isPrivateRuntimeFolder(made)) {
        return made;
    }
    // A fixed name in the shared folder could be taken by anyone first, and only root could
    // remove it again.
    QByteArray pattern = "/tmp/kiv-" + QByteArray::number(geteuid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throwSystemError(errno, QStringLiteral("/tmp"));
    }
    made = QFile::decodeName(pattern);
    return made;
}

QString ensureDirectory(const QString &path)
{
    // ".." stays for the kernel to resolve, as for every other use of the path.
    const QString absolute = absolutePath(path);
    QString partial;
    for (const QString &component : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        partial += QLatin1Char('/') + component;
        const QByteArray encoded = QFile::encodeName(partial);
        if (mkdir(encoded.constData(), 0700) == 0) {
            continue;
        }
        const int error = errno;
        struct stat info = {};
        if (error == EEXIST && stat(encoded.constData(), &info) == 0 && S_ISDIR(info.st_mode)) {
            continue;
        }
        throwSystemError(error == EEXIST ? ENOTDIR : error, partial);
    }
    return path;
}

EnvironmentMap processEnvironment()
{
    EnvironmentMap environment = currentEnvironment();
    const QString dataRoot = KIVIdentity::dataRoot(home(), environment);
    QStringList path{dataRoot + QStringLiteral("/bin")};
    path.append(childPathPrefix);
    path.append(inheritedPathEntries(environment));
    environment[QStringLiteral("PATH")] = path.join(QLatin1Char(':'));
    // caddy's certificate library makes the folder STEPPATH names (~/.step by default) whenever
    // caddy starts, even one that never uses it: KIV's caddy keeps it in KIV's own folder.
    environment.try_emplace(QStringLiteral("STEPPATH"), dataRoot + QStringLiteral("/caddy/step"));
    return environment;
}

std::optional<QString> executable(const QString &name)
{
    return executable(name, bin(), currentEnvironment());
}

std::optional<QString> executable(const QString &name, const QString &bin, const EnvironmentMap &environment)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) {
        return std::nullopt;
    }
    QStringList folders{
        QStringLiteral("/opt/homebrew/bin"),
        QStringLiteral("/usr/local/bin"),
        QStringLiteral("/opt/homebrew/opt/") + name + QStringLiteral("/bin"),
        QStringLiteral("/usr/local/opt/") + name + QStringLiteral("/bin"),
        QStringLiteral("/usr/bin"),
        QStringLiteral("/bin"),
    };
    if (!bin.isEmpty()) {
        folders.prepend(bin);
    }
    for (const QString &entry : inheritedPathEntries(environment)) {
        if (QDir::isAbsolutePath(entry)) {
            folders.append(entry);
        }
    }
    for (const QString &folder : folders) {
        const QString candidate = folder + QLatin1Char('/') + name;
        if (isExecutableFile(candidate) && !belongsToForeignTool(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool isExecutableFile(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat info = {};
    return stat(encoded.constData(), &info) == 0 && !S_ISDIR(info.st_mode) &&
           access(encoded.constData(), X_OK) == 0;
}

bool isIndependentExecutable(const QString &path)
{
    return isExecutableFile(path) && !belongsToForeignTool(path);
}

} // namespace kiv::KIVPaths
