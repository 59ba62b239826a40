#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace kiv {

/// Where this app is installed: the prefix whose `bin` folder holds the running program `KIV`
/// and whose `share/kiv/app-info.json` names the app. A program run from a build folder or under
/// another name is no installation.
struct AppInstallation
{
    QString prefix;
    /// The app's identifier from its information file ("com.qon.kiv").
    QString identifier;
    /// The app's own files in the prefix, in the order they go: the app, the command-line tools
    /// and the routing helper beside it, then its shared folder. Only what exists, and nothing
    /// when a Debian package installed them: those are apt's to remove.
    QStringList items;
    /// The Debian package that installed the program ("kiv"), when dpkg did.
    std::optional<QString> debianPackage;

    /// dpkg's folder of installed packages' file lists.
    static inline const QString dpkgInfoFolder = QStringLiteral("/var/lib/dpkg/info");

    /// The installation of `program` (an absolute path), its package found in `dpkgInfo`. Throws
    /// KIVError "Run the installed KIV app to uninstall it." for a program that is not an
    /// installed KIV.
    static AppInstallation of(const QString &program, const QString &dpkgInfo = dpkgInfoFolder);

    /// The Debian package whose files list in `dpkgInfo` names `program`, by dpkg's own record
    /// rather than by where the program lies: only the lists of the package KIV ships as ("kiv",
    /// of any architecture) are read, so that asking costs no noticeable time at start-up.
    static std::optional<QString> debianPackageOf(const QString &program,
                                                  const QString &dpkgInfo = dpkgInfoFolder);

    /// What the user is told to do once KIV took its own set-up away: "sudo apt remove kiv".
    static QString removalCommand(const QString &package);
};

} // namespace kiv
