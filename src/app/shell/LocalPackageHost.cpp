#include "app/shell/LocalPackageHost.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>

#include "core/foundation/DataRoot.h"
#include "core/foundation/KIVError.h"
#include "platform/modules/ModuleLoader.h"

namespace kiv {

namespace {

using namespace std::chrono_literals;

/// A first start packs MariaDB, PostgreSQL and PHP from their installed files.
constexpr auto readyDeadline = 15min;
constexpr auto stopDeadline = 10s;

/// What the host packs: the runtimes and the service engines (the site creators' releases come
/// from the source tree, which an installed KIV has not).
const QStringList packages{QStringLiteral("redis"),      QStringLiteral("mariadb"),
                           QStringLiteral("postgresql"), QStringLiteral("memcached"),
                           QStringLiteral("php"),        QStringLiteral("bun"),
                           QStringLiteral("node")};

/// Debian's Redis module for the host's PHP is downloaded and unpacked, never installed into the
/// machine's own PHP; where that fails the host leaves PHP out and says why.
void fetchPHPModules()
{
    const QStringList locations = ModuleLoader::locationsOf(QStringLiteral("fetch-php-modules.sh"));
    const auto script = std::find_if(locations.cbegin(), locations.cend(),
                                     [](const QString &location) { return QFileInfo(location).isFile(); });
    if (script == locations.cend()) {
        return;
    }
    QProcess fetch;
    fetch.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fetch.setStandardInputFile(QProcess::nullDevice());
    fetch.start(QStringLiteral("/bin/bash"), {*script});
    if (!fetch.waitForFinished(300'000)) {
        fetch.kill();
        fetch.waitForFinished();
    }
}

} // namespace

QString LocalPackageHost::installedProgram()
{
    const QFileInfo file(QCoreApplication::applicationDirPath() + QStringLiteral("/kiv-dev-origin"));
    return file.isFile() && file.isExecutable() ? file.absoluteFilePath() : QString();
}

LocalPackageHost::LocalPackageHost(const QString &program, const DataRoot &root)
{
    const QString folder = root.path() + QStringLiteral("/package-host");
    m_settingsFile = folder + QStringLiteral("/origin.json");
    std::fprintf(stderr, "KIV: Packing this machine's PHP, Node.js and service engines as signed packages "
                         "to install from (the first start takes a while)...\n");
    fetchPHPModules();

    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardInputFile(QProcess::nullDevice());
    // A session of its own, so a terminal's interrupt reaches only the app, which then ends it in
    // order; and ended with the app when the app dies without doing so.
    m_process.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { forwardOutput(); });
    m_process.start(program, QStringList{QStringLiteral("--folder"), folder, QStringLiteral("--settings"),
                                         m_settingsFile, QStringLiteral("--cache"),
                                         root.path() + QStringLiteral("/cache/package-host")} +
                                 packages);
    const QDeadlineTimer deadline(readyDeadline);
    while (!QFileInfo::exists(m_settingsFile)) {
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired()) {
            m_process.kill();
            m_process.waitForFinished();
            forwardOutput();
            throw KIVError(
                QStringLiteral("The package host of this machine's programs did not start, so KIV "
                               "cannot install runtimes or service engines; see the lines above."));
        }
        m_process.waitForReadyRead(200);
        forwardOutput();
    }
}

LocalPackageHost::~LocalPackageHost()
{
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    m_process.terminate();
    if (!m_process.waitForFinished(std::chrono::milliseconds(stopDeadline).count())) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

void LocalPackageHost::forwardOutput()
{
    const QByteArray output = m_process.readAllStandardOutput();
    for (const QByteArray &line : output.split('\n')) {
        if (!line.isEmpty()) {
            // Its failures name it already.
            std::fprintf(stderr, "%s%s\n",
                         line.startsWith("kiv-dev-origin: ") ? "" : "kiv-dev-origin: ", line.constData());
        }
    }
}

} // namespace kiv
