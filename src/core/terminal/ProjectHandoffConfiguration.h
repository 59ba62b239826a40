#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace kiv {

/// Checks the launch script and the project folder a hand-off is about to use, and builds what
/// each outside application is handed: the shell command, the iTerm2 command address, Ghostty's
/// arguments, Warp's tab configuration and the Tinkerwell address. Stateless; its only writes are
/// Warp's configuration folders and file. Every refusal is a KIVError.
namespace ProjectHandoffConfiguration {

struct WarpConfiguration
{
    QString name;
    QString text;
};

/// The script's standardised path with its links resolved, when it is an executable .command
/// file of at most 64 KiB inside `<root>/terminal`.
QString validatedCommand(const QString &command, const QString &root);
/// The folder's standardised path with its links resolved, when it is a folder.
QString validatedDirectory(const QString &directory);
/// "exec /bin/zsh '<script>'".
QString shellCommand(const QString &command);
QUrl iTermURL(const QString &command, const QString &directory, const QString &root);
QStringList ghosttyArguments(const QString &command, const QString &directory, const QString &root);
QUrl tinkerwellURL(const QString &directory);
WarpConfiguration warpConfiguration(const QString &command, const QString &root);
/// Writes the tab configuration under `<home>/.warp/tab_configs` and returns the address that
/// opens it.
QUrl prepareWarp(const QString &command, const QString &root, const QString &home);
/// `base`, "?", and the pairs with their values percent-encoded outside the unreserved set.
QUrl url(const QString &base, const QList<std::pair<QString, QString>> &query);

} // namespace ProjectHandoffConfiguration
} // namespace kiv
