#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "core/foundation/DataRoot.h"
#include "core/sites/Site.h"

class QTcpServer;

namespace kiv {
class TunnelManager;
}

namespace kiv::test {

/// A local site's origin on loopback that answers every request with the given status.
class OriginServer
{
public:
    explicit OriginServer(int status = 404);
    ~OriginServer();
    quint16 port() const;

private:
    std::unique_ptr<QTcpServer> m_server;
};

/// A free loopback port that nothing listens on.
quint16 closedPort();

/// A site record named `name` whose origin is 127.0.0.1:`port`.
Site siteOn(quint16 port, const QString &name = QStringLiteral("Blog"));

/// Sets the stand-in tunnel client's behaviour (its KIV_TUNNEL_STANDIN settings) for the scope.
class StandInBehaviour
{
public:
    explicit StandInBehaviour(const QString &settings);
    ~StandInBehaviour();
    StandInBehaviour(const StandInBehaviour &) = delete;
    StandInBehaviour &operator=(const StandInBehaviour &) = delete;
};

/// A data root in a temporary folder, a record file for the stand-in and a manager that runs the
/// stand-in as its tunnel client with short deadlines.
class TunnelWorkspace
{
public:
    TunnelWorkspace();
    ~TunnelWorkspace();

    DataRoot root() const;
    QString path(const QString &relative) const;
    /// Where the stand-in records its runs ("record=" + this).
    QString recordFile() const;
    /// The manager, created at first use (again after `reload()`).
    TunnelManager &manager();
    void reload();
    /// The "arg:" lines of every recorded run, one list per run, oldest first.
    std::vector<QStringList> recordedArguments() const;
    /// The "env:" lines of the last recorded run.
    QStringList lastEnvironment() const;
    /// The process IDs of every recorded run.
    std::vector<int> recordedProcesses() const;

private:
    QTemporaryDir m_folder;
    std::unique_ptr<TunnelManager> m_manager;
};

/// Mode bits of a file or folder (0 when it does not exist).
unsigned modeOf(const QString &path);
/// The whole content of a file.
QByteArray contentOf(const QString &path);
/// Writes a file, creating its folders; a file that exists keeps its mode.
void writeFileKeepingMode(const QString &path, const QByteArray &content);

} // namespace kiv::test
