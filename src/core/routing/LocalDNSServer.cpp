#include "core/routing/LocalDNSServer.h"

#include "core/foundation/KIVError.h"
#include "core/routing/LocalDNSHostSet.h"
#include "core/routing/LocalDNSServerLoop.h"

namespace kiv {

LocalDNSServer::LocalDNSServer()
    : m_hosts(std::make_shared<const LocalDNSHostSet>())
{}

LocalDNSServer::~LocalDNSServer()
{
    stop();
}

void LocalDNSServer::start(quint16 port, const QSet<QString> &hosts)
{
    if (isRunning() || port < 1024) {
        throw KIVError(QStringLiteral("Choose an available unprivileged DNS port."));
    }
    m_port = port;
    update(hosts);
    auto loop = std::make_unique<LocalDNSServerLoop>(port, m_hosts);
    m_thread = std::thread([serving = loop.get()] { serving->run(); });
    try {
        for (std::thread &reader : m_datagramThreads) {
            reader = std::thread([serving = loop.get()] { serving->runDatagrams(); });
        }
    } catch (...) {
        loop->requestStop();
        joinThreads();
        throw;
    }
    m_loop = std::move(loop);
}

void LocalDNSServer::update(const QSet<QString> &hosts)
{
    m_hosts = std::make_shared<const LocalDNSHostSet>(hosts);
    if (m_loop) {
        m_loop->setHosts(m_hosts);
    }
}

void LocalDNSServer::stop()
{
    if (!m_loop) {
        return;
    }
    m_loop->requestStop();
    joinThreads();
    m_loop.reset();
}

void LocalDNSServer::joinThreads()
{
    m_thread.join();
    for (std::thread &reader : m_datagramThreads) {
        if (reader.joinable()) {
            reader.join();
        }
    }
}

} // namespace kiv
