#include "TunnelTestSupport.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "FixturePrograms.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/sharing/TunnelManager.h"
#include "support/EventWait.h"
#include "support/LoopbackPorts.h"

namespace kiv::test {

OriginServer::OriginServer(int status)
    : m_server(std::make_unique<QTcpServer>())
{
    EXPECT_TRUE(m_server->listen(QHostAddress::LocalHost, 0));
    QTcpServer *server = m_server.get();
    QObject::connect(server, &QTcpServer::newConnection, server, [server, status] {
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, status] {
                socket->readAll();
                socket->write(QByteArray("HTTP/1.1 ") + QByteArray::number(status) +
                              " Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

OriginServer::~OriginServer() = default;

quint16 OriginServer::port() const
{
    return m_server->serverPort();
}

quint16 closedPort()
{
    return freeLoopbackPort();
}

Site siteOn(quint16 port, const QString &name)
{
    Site site;
    site.id = QUuid::createUuid();
    site.name = name;
    site.path = QStringLiteral("/tmp/") + name;
    site.kind = SiteKind::staticSite;
    site.port = port;
    return site;
}

StandInBehaviour::StandInBehaviour(const QString &settings)
{
    qputenv("KIV_TUNNEL_STANDIN", settings.toUtf8());
}

StandInBehaviour::~StandInBehaviour()
{
    qunsetenv("KIV_TUNNEL_STANDIN");
}

TunnelWorkspace::TunnelWorkspace()
{
    QDir().mkpath(m_folder.filePath(QStringLiteral("root")));
}

TunnelWorkspace::~TunnelWorkspace()
{
    if (m_manager) {
        awaitWithin(m_manager->cancelAndWait());
    }
}

DataRoot TunnelWorkspace::root() const
{
    return DataRoot(m_folder.filePath(QStringLiteral("root")));
}

QString TunnelWorkspace::path(const QString &relative) const
{
    return m_folder.filePath(relative);
}

QString TunnelWorkspace::recordFile() const
{
    return m_folder.filePath(QStringLiteral("standin-runs.txt"));
}

TunnelManager &TunnelWorkspace::manager()
{
    if (!m_manager) {
        m_manager = std::make_unique<TunnelManager>(root(), QString::fromUtf8(tunnelStandInProgram));
        m_manager->connectionDeadline = std::chrono::seconds(20);
        m_manager->readinessInterval = std::chrono::milliseconds(200);
    }
    return *m_manager;
}

void TunnelWorkspace::reload()
{
    if (m_manager) {
        awaitWithin(m_manager->cancelAndWait());
    }
    m_manager.reset();
}

namespace {

std::vector<QStringList> recordedRuns(const QString &path)
{
    std::vector<QStringList> runs;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return runs;
    }
    QStringList current;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line == "end") {
            runs.push_back(current);
            current.clear();
        } else if (!line.isEmpty()) {
            current << QString::fromUtf8(line);
        }
    }
    return runs;
}

} // namespace

std::vector<QStringList> TunnelWorkspace::recordedArguments() const
{
    std::vector<QStringList> result;
    for (const QStringList &run : recordedRuns(recordFile())) {
        QStringList arguments;
        for (const QString &line : run) {
            if (line.startsWith(QLatin1String("arg:"))) {
                arguments << line.mid(4);
            }
        }
        result.push_back(arguments);
    }
    return result;
}

QStringList TunnelWorkspace::lastEnvironment() const
{
    const std::vector<QStringList> runs = recordedRuns(recordFile());
    QStringList environment;
    if (!runs.empty()) {
        for (const QString &line : runs.back()) {
            if (line.startsWith(QLatin1String("env:"))) {
                environment << line.mid(4);
            }
        }
    }
    return environment;
}

std::vector<int> TunnelWorkspace::recordedProcesses() const
{
    std::vector<int> result;
    for (const QStringList &run : recordedRuns(recordFile())) {
        for (const QString &line : run) {
            if (line.startsWith(QLatin1String("pid:"))) {
                result.push_back(line.mid(4).toInt());
            }
        }
    }
    return result;
}

unsigned modeOf(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFileKeepingMode(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

} // namespace kiv::test
