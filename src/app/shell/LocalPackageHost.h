#pragma once

#include <QProcess>
#include <QString>

namespace kiv {

class DataRoot;

/// The package host of this machine's programs (`kiv-dev-origin`) as KIV's Debian package installs
/// it, for a KIV built without release hosts: the app starts it as it starts, so that runtimes and
/// service engines install from Debian's programs packed and signed here, as the run command
/// provides for a source build. Its signing key is made once on this machine, readable by this user
/// alone, in the data root's "package-host" folder; its certificate authority is new each run.
/// The host runs while this object lives and ends with the app, even when the app is killed.
class LocalPackageHost final
{
public:
    /// The host installed beside the app, or empty where none is (a build tree).
    static QString installedProgram();

    /// Starts `program` for `root` and waits until it serves (packing takes a while the first
    /// time), copying what it says to the app's standard error. Throws KIVError when it ends
    /// first or does not get ready in time.
    LocalPackageHost(const QString &program, const DataRoot &root);
    ~LocalPackageHost();
    LocalPackageHost(const LocalPackageHost &) = delete;
    LocalPackageHost &operator=(const LocalPackageHost &) = delete;

    /// The settings it wrote for `--package-origin-config`.
    const QString &settingsFile() const { return m_settingsFile; }

private:
    void forwardOutput();

    QProcess m_process;
    QString m_settingsFile;
};

} // namespace kiv
