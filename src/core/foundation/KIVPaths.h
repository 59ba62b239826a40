#pragma once

#include <optional>

#include <QString>

#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// The data root and its standard folders, the environment of child programs and the lookup of
/// outside programs. The only place where the data root is turned into paths. Nothing is cached:
/// a change of the environment or of the sibling folder takes effect at the next call.
namespace KIVPaths {

/// Entries of PATH containing this are dropped, and programs inside such folders refused: they
/// belong to another local PHP tool whose files may be on the machine.
inline const QString foreignToolFolderMarker = QStringLiteral("/Ruru/");

/// The home folder (HOME, else the account database's) as the kernel finds it: a path with ".."
/// is resolved, any other is cleaned only, so a home reached through a link keeps its written form.
QString home();
/// The home folder as the kernel finds it (links and ".." resolved in order, see `resolvedPath`):
/// the form in which it is compared with folders whose links are resolved.
QString resolvedHome();
/// The user's settings folder: `$XDG_CONFIG_HOME` when it is an absolute path, else ".config" in
/// `home()`, so a HOME with ".." after a link keeps the settings in the kernel's home folder.
QString configuration();
QString root();
QString bin();
QString logs();
QString runtimes();
QString services();
/// The default projects folder: `<root>/Projects` with a custom home, else `~/KIV`.
QString projects();
/// The Homebrew program when one is installed (absent on most Linux machines).
std::optional<QString> homebrew();

/// Where this user's short-lived private files and sockets go: the session's runtime folder
/// (`$XDG_RUNTIME_DIR`, kept in memory and emptied at logout) when it is an absolute path to a
/// private runtime folder, else privateTemporary(). Names below it are fixed, so it must be a
/// folder where no other account can make them first.
QString sessionTemporary();

/// Whether `folder` serves as this user's runtime folder: a real folder (no link) of this user in
/// which no other account may create anything. Others may be let through, as the service account
/// is, which shows in the group bits.
bool isPrivateRuntimeFolder(const QString &folder);

/// This process's private temporary folder, for when there is no private runtime folder: made in
/// "/tmp" with a random name (mkdtemp, 0700), so that no other account can make it first, and
/// made again when it went away or is no longer a private runtime folder. Short, for socket
/// paths below it. Throws the platform's error when it cannot be made.
QString privateTemporary();

/// Creates the folder and its missing parents, each new one with mode 0700, and returns `path`.
/// An existing folder is accepted as it is. Throws the platform's error.
QString ensureDirectory(const QString &path);

/// The environment every child program starts from: the current one with PATH rebuilt as the
/// data root's bin folder, the fixed system folders, then the inherited entries, and STEPPATH,
/// unless set, in the data root ("caddy/step").
EnvironmentMap processEnvironment();

/// The first usable program called `name` in the data root's bin folder, the fixed folders and
/// the absolute entries of PATH. Relative PATH entries are ignored: "." or "bin" would run a
/// program from whatever project folder KIV happens to work in.
std::optional<QString> executable(const QString &name);
/// The same lookup for a given data-root bin folder (none: that folder is skipped) and environment.
std::optional<QString> executable(const QString &name, const QString &bin, const EnvironmentMap &environment);

/// True when `path` is an executable file that does not belong to the foreign local PHP tool.
bool isIndependentExecutable(const QString &path);

/// True when `path` (links followed) is a file, not a folder, that this user may execute.
bool isExecutableFile(const QString &path);

} // namespace KIVPaths
} // namespace kiv
