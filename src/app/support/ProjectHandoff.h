#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include "core/terminal/ProjectTerminal.h"

namespace kiv {

/// Hands a project to the user's own programs: a terminal running a start script in the project
/// folder, Tinkerwell, an editor, or the file manager. The programs are started detached, so they
/// live on when KIV quits.
namespace ProjectHandoff {

/// Opens `command` (a start script in `<root>/terminal`) in the chosen terminal, in `directory`.
/// Throws KIVError "NAME is not installed. Choose an installed terminal in Settings." when the
/// terminal's program is missing, or the script's or folder's refusal.
QCoro::Task<> openTerminal(QString command, QString directory, ProjectTerminal terminal, QString root);
/// Opens the project folder in Tinkerwell through its address.
QCoro::Task<> openTinkerwell(QString directory);
/// Opens the folder with the editor named `editor` ("Visual Studio Code", "Cursor", "Zed",
/// "PhpStorm") when its program is installed, else in the file manager. Never fails.
void openFolder(const QString &folder, const QString &editor);
/// Opens the file at the line with that editor, else with the file's default application. Never
/// fails.
void openSource(const QString &file, int line, const QString &editor);

/// Shows the folder that holds `path` (or the folder `path` itself) in the file manager. Never
/// fails.
void showInFileManager(const QString &path);
} // namespace ProjectHandoff
} // namespace kiv
