#include "platform/sandbox/ProcessSandbox.h"

#include <QFileInfo>

namespace kiv::ProcessSandbox {

QString launcher()
{
    return QStringLiteral("/usr/bin/bwrap");
}

bool isAvailable()
{
    const QFileInfo program(launcher());
    return program.isFile() && program.isExecutable();
}

QStringList arguments(const Profile &profile, const QString &directory, const QString &program,
                      const QStringList &arguments)
{
    QStringList list{QStringLiteral("--ro-bind"), QStringLiteral("/"), QStringLiteral("/"),
                     // A fresh /dev: the null device stays writable, the real devices are out of reach.
                     QStringLiteral("--dev"), QStringLiteral("/dev"),
                     // The program ends with the launcher, even when the launcher is killed: a
                     // parent-death signal alone is cleared when the program changes its user, so
                     // the program runs in a process namespace of its own, which the kernel ends
                     // whole when the launcher's reaper ends with the launcher.
                     QStringLiteral("--die-with-parent"), QStringLiteral("--unshare-pid"),
                     QStringLiteral("--new-session")};
    if (profile.privateNetwork) {
        list << QStringLiteral("--unshare-net");
    }
    // Hidden before writable, so a writable folder inside a hidden one stays usable.
    for (const QString &folder : profile.hidden) {
        list << QStringLiteral("--tmpfs") << folder << QStringLiteral("--remount-ro") << folder;
    }
    for (const QString &folder : profile.writable) {
        list << QStringLiteral("--bind") << folder << folder;
    }
    list << QStringLiteral("--chdir") << directory << QStringLiteral("--") << program;
    return list + arguments;
}

} // namespace kiv::ProcessSandbox
