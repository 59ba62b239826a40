#include "app/shell/LocalPackageHost.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <qcoro/qcorofuture.h>

#include "app/shell/PackageOriginSettings.h"
#include "core/foundation/DataRoot.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/KIVError.h"
#include "core/packages/transfer/OnDemandNetworkSession.h"
#include "platform/modules/CompanionProgram.h"

namespace kiv {

namespace {

using namespace std::chrono_literals;

/// A first start packs MariaDB, PostgreSQL and PHP from their installed files.
constexpr auto readyDeadline = 15min;
constexpr auto identityDeadline = 30s;
constexpr auto stopDeadline = 10s;

/// What the host packs: the runtimes and the service engines (the site creators' releases come
/// from the source tree, which an installed KIV has not).
const QStringList packages{QStringLiteral("redis"),      QStringLiteral("mariadb"),
                           QStringLiteral("postgresql"), QStringLiteral("memcached"),
                           QStringLiteral("php"),        QStringLiteral("bun"),
                           QStringLiteral("node")};

/// Debian's Redis module for the host's PHP is downloaded and unpacked, never installed into the
/// machine's own PHP; where that fails the host leaves PHP out and says why.
QString phpModulesScript()
{
    // Installed with the host among KIV's internal programs.
    return CompanionProgram::find(QStringLiteral("fetch-php-modules.sh"));
}

/// Where dpkg's database of installed packages stands: apt and dpkg replace its status file whole
/// whenever they install, upgrade or remove a package. The host reads the same database (as dpkg
/// does, DPKG_ADMINDIR may name another).
QByteArray installedPackagesStamp()
{
    const QString database = qEnvironmentVariable("DPKG_ADMINDIR", QStringLiteral("/var/lib/dpkg"));
    struct stat status = {};
    if (::stat(QFile::encodeName(database + QStringLiteral("/status")).constData(), &status) != 0) {
        return {};
    }
    return QByteArray::number(static_cast<quint64>(status.st_ino)) + ' ' +
           QByteArray::number(static_cast<qint64>(status.st_size)) + ' ' +
           QByteArray::number(static_cast<qint64>(status.st_mtim.tv_sec)) + '.' +
           QByteArray::number(static_cast<qint64>(status.st_mtim.tv_nsec));
}

/// The origin and key `program` will serve from `folder`, kept in `file` (this user's alone) so
/// that later launches need not ask. Throws KIVError when the program gives none.
void writeIdentity(const QString &program, const QString &folder, const QString &file)
{
    QProcess ask;
    ask.setStandardInputFile(QProcess::nullDevice());
    ask.start(program, {QStringLiteral("--folder"), folder, QStringLiteral("--print-identity")});
    const bool answered = ask.waitForFinished(std::chrono::milliseconds(identityDeadline).count()) &&
                          ask.exitStatus() == QProcess::NormalExit && ask.exitCode() == 0;
    if (!answered) {
        ask.kill();
        ask.waitForFinished();
        const QString said = QString::fromUtf8(ask.readAllStandardError()).trimmed();
        throw KIVError(QStringLiteral("The package host of this machine's programs cannot be used, so KIV "
                                      "cannot install runtimes or service engines: %1")
                           .arg(said.isEmpty() ? QStringLiteral("%1 did not answer.").arg(program) : said));
    }
    FileCommit::writeAtomically(file, ask.readAllStandardOutput(), 0600);
}

/// The downloads' way to the host: asks it to start and waits, on whatever thread they run.
class HostSession final : public OnDemandNetworkSession
{
public:
    explicit HostSession(LocalPackageHost *host)
        : m_host(host)
    {}

    QCoro::Task<NetworkSessionConfiguration> ready() override
    {
        const QPointer<LocalPackageHost> host = m_host;
        if (!host) {
            throw KIVError(QStringLiteral("KIV is quitting, so nothing more is downloaded."));
        }
        co_return co_await host->ready();
    }

private:
    QPointer<LocalPackageHost> m_host;
};

} // namespace

QString LocalPackageHost::installedProgram()
{
    return CompanionProgram::find(QStringLiteral("kiv-dev-origin"));
}

LocalPackageHost::LocalPackageHost(QString program, const DataRoot &root)
    : m_program(std::move(program))
    , m_folder(root.path() + QStringLiteral("/package-host"))
    , m_settingsFile(m_folder + QStringLiteral("/origin.json"))
    , m_cacheFolder(root.path() + QStringLiteral("/cache/package-host"))
{
    const QString identity = m_folder + QStringLiteral("/identity.json");
    if (!QFileInfo::exists(identity)) {
        writeIdentity(m_program, m_folder, identity);
    }
    m_signedPackages = PackageOriginSettings::readSource(identity);

    m_fetch.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_fetch.setStandardInputFile(QProcess::nullDevice());
    connect(&m_fetch, &QProcess::finished, this, [this] { startHost(); });
    connect(&m_fetch, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            startHost();
        }
    });

    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardInputFile(QProcess::nullDevice());
    // A session of its own, so a terminal's interrupt reaches only the app, which then ends it in
    // order; and ended with the app when the app dies without doing so.
    m_process.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] {
        forwardOutput();
        checkServing();
    });
    connect(&m_process, &QProcess::finished, this, [this] { hostEnded(); });
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            failStart(QStringLiteral("%1 cannot be run").arg(m_program));
        }
    });
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this,
            [this] { failStart(QStringLiteral("it was not ready within 15 minutes")); });
}

LocalPackageHost::~LocalPackageHost()
{
    m_deadline.stop();
    QObject::disconnect(&m_fetch, nullptr, this, nullptr);
    QObject::disconnect(&m_process, nullptr, this, nullptr);
    {
        const std::lock_guard lock(m_mutex);
        if (m_start && !m_serving) {
            m_start->setException(std::make_exception_ptr(
                KIVError(QStringLiteral("KIV is quitting, so nothing more is downloaded."))));
            m_start->finish();
        }
        m_start.reset();
    }
    for (QProcess *process : {&m_fetch, &m_process}) {
        if (process->state() == QProcess::NotRunning) {
            continue;
        }
        process->terminate();
        if (!process->waitForFinished(std::chrono::milliseconds(stopDeadline).count())) {
            process->kill();
            process->waitForFinished();
        }
    }
}

NetworkSessionConfiguration LocalPackageHost::session()
{
    return NetworkSessionConfiguration{.onDemand = std::make_shared<HostSession>(this)};
}

QFuture<NetworkSessionConfiguration> LocalPackageHost::ready()
{
    const std::lock_guard lock(m_mutex);
    if (m_serving && installedPackagesStamp() != m_packedFrom) {
        // apt changed the installed packages since the host packed them, most often with a
        // security update that keeps the upstream version: the host packs them again, so that an
        // update check offers what is installed now and its install brings that.
        m_serving = false;
        m_start.reset();
    }
    if (!m_start) {
        m_start.emplace();
        m_start->start();
        m_started = m_start->future();
        QMetaObject::invokeMethod(
            this, [this] { begin(); }, Qt::QueuedConnection);
    }
    return m_started;
}

void LocalPackageHost::begin()
{
    if (m_process.state() != QProcess::NotRunning) {
        // The host of what was installed before ends before the new one packs.
        std::fprintf(stderr, "KIV: The installed Debian packages changed since the package host packed them; "
                             "it packs them again.\n");
        m_restarting = true;
        m_process.terminate();
        if (!m_process.waitForFinished(std::chrono::milliseconds(stopDeadline).count())) {
            m_process.kill();
            m_process.waitForFinished();
        }
        m_restarting = false;
    }
    std::fprintf(stderr, "KIV: Starting the package host of this machine's programs for a download: it packs "
                         "PHP, Node.js and the service engines as signed packages (the first start takes a "
                         "while)...\n");
    m_lastLine.clear();
    m_deadline.start(readyDeadline);
    const QString script = phpModulesScript();
    if (script.isEmpty()) {
        startHost();
        return;
    }
    m_fetch.start(QStringLiteral("/bin/bash"), {script});
}

void LocalPackageHost::startHost()
{
    if (m_process.state() != QProcess::NotRunning || !m_deadline.isActive()) {
        return;
    }
    QFile::remove(m_settingsFile);
    {
        const std::lock_guard lock(m_mutex);
        m_packedFrom = installedPackagesStamp();
    }
    m_process.start(m_program, QStringList{QStringLiteral("--folder"), m_folder, QStringLiteral("--settings"),
                                           m_settingsFile, QStringLiteral("--cache"), m_cacheFolder} +
                                   packages);
}

void LocalPackageHost::checkServing()
{
    if (m_serving || !QFileInfo::exists(m_settingsFile)) {
        return;
    }
    std::optional<PackageOriginSettings> origin;
    try {
        origin = PackageOriginSettings::read(m_settingsFile);
    } catch (const KIVError &error) {
        failStart(error.message());
        return;
    }
    if (!(origin->signedPackages == m_signedPackages)) {
        // Its key was replaced since launch: the next launch learns the new one.
        QFile::remove(m_folder + QStringLiteral("/identity.json"));
        failStart(QStringLiteral("it signs with another key than at KIV's start; quit and reopen KIV"));
        return;
    }
    m_deadline.stop();
    const std::lock_guard lock(m_mutex);
    if (m_start) {
        m_serving = true;
        m_start->addResult(origin->session());
        m_start->finish();
    }
}

void LocalPackageHost::failStart(const QString &reason)
{
    m_deadline.stop();
    std::optional<QPromise<NetworkSessionConfiguration>> start;
    {
        const std::lock_guard lock(m_mutex);
        start.swap(m_start);
        m_serving = false;
    }
    for (QProcess *process : {&m_fetch, &m_process}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
    }
    forwardOutput();
    const QString sentence =
        QStringLiteral(
            "The package host of this machine's programs did not start (%1), so KIV cannot install "
            "runtimes or service engines.")
            .arg(reason.endsWith(u'.') ? reason.chopped(1) : reason);
    std::fprintf(stderr, "KIV: failed: %s\n", sentence.toUtf8().constData());
    if (start) {
        start->setException(std::make_exception_ptr(KIVError(sentence)));
        start->finish();
    }
}

void LocalPackageHost::hostEnded()
{
    forwardOutput();
    if (m_restarting) {
        return;
    }
    bool wasServing = false;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_start) {
            return;
        }
        wasServing = m_serving;
        if (wasServing) {
            m_start.reset();
            m_serving = false;
        }
    }
    if (wasServing) {
        std::fprintf(stderr, "KIV: The package host of this machine's programs ended; the next download "
                             "starts it again.\n");
        return;
    }
    failStart(m_lastLine.isEmpty() ? QStringLiteral("it ended") : m_lastLine);
}

void LocalPackageHost::forwardOutput()
{
    const QByteArray output = m_process.readAllStandardOutput();
    for (const QByteArray &line : output.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        // Its failures name it already.
        const bool named = line.startsWith("kiv-dev-origin: ");
        std::fprintf(stderr, "%s%s\n", named ? "" : "kiv-dev-origin: ", line.constData());
        if (named) {
            m_lastLine = QString::fromUtf8(line.mid(16)).trimmed();
        }
    }
}

} // namespace kiv
