#include "platform/host/HostPlatform.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>

namespace kiv {

namespace {

QString packageArchitecture(const QString &machine)
{
    // Packages use one name per instruction set whatever the kernel calls it.
    if (machine == QLatin1String("aarch64") || machine == QLatin1String("arm64")) {
        return QStringLiteral("arm64");
    }
    return machine;
}

HostPlatform readHostPlatform()
{
    utsname names{};
    QString machine;
    if (uname(&names) == 0) {
        machine = QString::fromLocal8Bit(names.machine);
    }
    return HostPlatform::make(QStringLiteral("linux"), packageArchitecture(machine),
                              QString::fromLatin1(gnu_get_libc_version()));
}

} // namespace

HostPlatform HostPlatform::make(QString os, QString architecture, QString osVersion)
{
    for (qsizetype parts = osVersion.count(u'.') + 1; parts < 3; ++parts) {
        osVersion += QStringLiteral(".0");
    }
    return HostPlatform{
        .os = std::move(os), .architecture = std::move(architecture), .osVersion = std::move(osVersion)};
}

const HostPlatform &HostPlatform::current()
{
    static const HostPlatform host = readHostPlatform();
    return host;
}

QString HostPlatform::displayName() const
{
    QString system = os;
    if (!system.isEmpty()) {
        system[0] = system[0].toUpper();
    }
    return system + QStringLiteral(" · ") + architecture;
}

} // namespace kiv
