#pragma once

#include <QString>

namespace kiv {

/// The app's login item on Linux: a freedesktop autostart entry, `kiv.desktop` in the user's
/// autostart folder, which the desktop session starts at login.
namespace AutostartEntry {

enum class Status
{
    notRegistered,
    enabled,
    /// An entry is there, but turned off or pointing at a program that no longer exists.
    notFound,
};

inline const QString fileName = QStringLiteral("kiv.desktop");

/// What the entry in `folder` says about `program`.
Status status(const QString &folder, const QString &program);
/// Writes the entry that starts `program` at login, creating the folder. Throws KIVError with
/// the reason when it cannot.
void install(const QString &folder, const QString &program);
/// Removes the entry; nothing when there is none. Throws KIVError when it cannot.
void remove(const QString &folder);
/// The entry's text for `program`.
QByteArray text(const QString &program);

} // namespace AutostartEntry
} // namespace kiv
