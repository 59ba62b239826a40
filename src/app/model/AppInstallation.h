#pragma once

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
    /// and the routing helper beside it, then its shared folder. Only what exists.
    QStringList items;

    /// The installation of `program` (an absolute path). Throws KIVError "Run the installed KIV
    /// app to uninstall it." for a program that is not an installed KIV.
    static AppInstallation of(const QString &program);
};

} // namespace kiv
