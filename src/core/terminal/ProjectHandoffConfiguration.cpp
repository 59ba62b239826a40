#include "core/terminal/ProjectHandoffConfiguration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>

#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/Sha256.h"
#include "core/foundation/SystemError.h"
#include "core/terminal/ShellQuote.h"

namespace kiv::ProjectHandoffConfiguration {

namespace {

constexpr qint64 largestScript = 65'536;

const QString scriptRefusal = QStringLiteral(
    "The terminal launch script must be an executable .command file in KIV's managed terminal directory.");
const QString folderRefusal = QStringLiteral("The project folder is no longer available.");
const QString warpFolderRefusal = QStringLiteral(
    "Warp's configuration directory is symlinked or unavailable. KIV preserved it; choose another terminal.");
const QString warpFileRefusal =
    QStringLiteral("A non-KIV file occupies this Warp configuration path. It has been preserved.");

bool hasControlCharacter(const QString &path)
{
    return std::any_of(path.begin(), path.end(), [](QChar character) {
        const QChar::Category category = character.category();
        return category == QChar::Other_Control || category == QChar::Other_Format;
    });
}

QString firstLine(const QString &name)
{
    return QStringLiteral("# KIV managed terminal: ") + name + QLatin1Char('\n');
}

/// Lets an existing folder stand only when it is a real folder; makes a missing one, 0700.
void requireOrMakeFolder(const QString &path)
{
    struct stat status = {};
    const QByteArray encoded = QFile::encodeName(path);
    if (::lstat(encoded.constData(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) {
            throw KIVError(warpFolderRefusal);
        }
        return;
    }
    if (errno != ENOENT) {
        throwSystemError(errno, path);
    }
    if (::mkdir(encoded.constData(), 0700) != 0) {
        throwSystemError(errno, path);
    }
}

} // namespace

QString validatedCommand(const QString &command, const QString &root)
{
    const QFileInfo given(command);
    const QString folder = QFileInfo(root + QStringLiteral("/terminal")).canonicalFilePath();
    const QString resolved = given.isAbsolute() ? given.canonicalFilePath() : QString();
    if (resolved.isEmpty() || folder.isEmpty() || !resolved.startsWith(folder + QLatin1Char('/')) ||
        QFileInfo(resolved).suffix() != QLatin1String("command") || hasControlCharacter(resolved)) {
        throw KIVError(scriptRefusal);
    }
    struct stat status = {};
    const QByteArray encoded = QFile::encodeName(resolved);
    if (::stat(encoded.constData(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > largestScript || ::access(encoded.constData(), X_OK) != 0) {
        throw KIVError(scriptRefusal);
    }
    return resolved;
}

QString validatedDirectory(const QString &directory)
{
    const QFileInfo given(directory);
    const QString resolved = given.isAbsolute() ? given.canonicalFilePath() : QString();
    if (resolved.isEmpty() || hasControlCharacter(resolved) || !QFileInfo(resolved).isDir()) {
        throw KIVError(folderRefusal);
    }
    return resolved;
}

QString shellCommand(const QString &command)
{
    return QStringLiteral("exec /bin/zsh ") + shellQuoted(command);
}

QUrl url(const QString &base, const QList<std::pair<QString, QString>> &query)
{
    QStringList items;
    for (const auto &[name, value] : query) {
        items << name + QLatin1Char('=') + QString::fromLatin1(value.toUtf8().toPercentEncoding());
    }
    const QUrl address(base + QLatin1Char('?') + items.join(QLatin1Char('&')), QUrl::StrictMode);
    if (!address.isValid()) {
        throw KIVError(QStringLiteral("The project handoff address could not be created."));
    }
    return address;
}

QUrl iTermURL(const QString &command, const QString &directory, const QString &root)
{
    const QString script = validatedCommand(command, root);
    const QString folder = validatedDirectory(directory);
    return url(QStringLiteral("iterm2:/command"),
               {{QStringLiteral("c"), shellCommand(script)}, {QStringLiteral("d"), folder}});
}

QStringList ghosttyArguments(const QString &command, const QString &directory, const QString &root)
{
    const QString script = validatedCommand(command, root);
    const QString folder = validatedDirectory(directory);
    return {QStringLiteral("--working-directory=") + folder,
            QStringLiteral("--initial-command=shell:") + shellCommand(script),
            QStringLiteral("--quit-after-last-window-closed=true")};
}

QUrl tinkerwellURL(const QString &directory)
{
    const QString folder = validatedDirectory(directory);
    return url(QStringLiteral("tinkerwell://"),
               {{QStringLiteral("cwd"), QString::fromLatin1(folder.toUtf8().toBase64())}});
}

WarpConfiguration warpConfiguration(const QString &command, const QString &root)
{
    const QString script = validatedCommand(command, root);
    if (script.contains(QStringLiteral("{{")) || script.contains(QStringLiteral("}}"))) {
        throw KIVError(QStringLiteral("Warp treats double braces as configuration parameters. Choose another "
                                      "terminal for this KIV data path."));
    }
    const QString name = QStringLiteral("kiv_") + Sha256::hexDigest(script.toUtf8()).left(24);
    const std::string encoded = nlohmann::json(shellCommand(script).toStdString()).dump();
    const QString text = firstLine(name) +
                         QStringLiteral("name = \"KIV\"\n\n[[panes]]\nid = \"project\"\n"
                                        "type = \"terminal\"\nshell = \"zsh\"\ncommands = [") +
                         QString::fromStdString(encoded) + QStringLiteral("]\n");
    return {name, text};
}

QUrl prepareWarp(const QString &command, const QString &root, const QString &home)
{
    const WarpConfiguration configuration = warpConfiguration(command, root);
    const QString warp = home + QStringLiteral("/.warp");
    const QString folder = warp + QStringLiteral("/tab_configs");
    requireOrMakeFolder(warp);
    requireOrMakeFolder(folder);
    const QString file = folder + QLatin1Char('/') + configuration.name + QStringLiteral(".toml");
    struct stat status = {};
    const QByteArray encoded = QFile::encodeName(file);
    if (::lstat(encoded.constData(), &status) == 0) {
        if (!S_ISREG(status.st_mode) || status.st_size > largestScript) {
            throw KIVError(warpFileRefusal);
        }
        QFile existing(file);
        if (!existing.open(QIODevice::ReadOnly)) {
            throw KIVError(QStringLiteral("%1 could not be read: %2").arg(file, existing.errorString()));
        }
        if (!QString::fromUtf8(existing.read(largestScript)).startsWith(firstLine(configuration.name))) {
            throw KIVError(warpFileRefusal);
        }
    } else if (errno != ENOENT) {
        throwSystemError(errno, file);
    }
    FileCommit::writeAtomically(file, configuration.text.toUtf8(), 0600);
    return QUrl(QStringLiteral("warp://tab_config/") + configuration.name +
                QStringLiteral("?new_window=true"));
}

} // namespace kiv::ProjectHandoffConfiguration
