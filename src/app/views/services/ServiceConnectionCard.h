#pragma once

#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/support/KIVCard.h"
#include "app/views/services/ServiceReadKey.h"
#include "app/views/services/ServicesContext.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace kiv {

class CopyButton;
class DetailRow;
struct ServiceInstance;

/// The "Connection" card of a service: host, ports, version, the connection URL with its copy
/// button, and the buttons that open a terminal with the native client or the service in its
/// client or dashboard. Follows the instance's stored record and state.
class ServiceConnectionCard final : public KIVCard
{
    Q_OBJECT
public:
    /// Opens terminals in the terminal the context's projects prefer; its runner runs and reports
    /// the card's operations.
    ServiceConnectionCard(const ServicesContext &context, QUuid instance, QWidget *parent = nullptr);

private:
    void follow();
    void openTerminal();
    void openClient();
    void changeHTTPS(bool enabled);
    QCoro::Task<> installClient();
    std::optional<ServiceInstance> instance() const;

    Ref<OperationRunner> m_runner;
    Ref<ServiceManager> m_services;
    Ref<AppProjects> m_projects;
    /// What the instance's client and credentials were last read for.
    std::optional<ServiceReadKey> m_readKey;
    QUuid m_instance;
    QLabel *m_port = nullptr;
    CopyButton *m_copyPort = nullptr;
    DetailRow *m_secondRow = nullptr;
    QLabel *m_secondPort = nullptr;
    CopyButton *m_copySecondPort = nullptr;
    QLabel *m_version = nullptr;
    QLabel *m_checkError = nullptr;
    QLabel *m_url = nullptr;
    CopyButton *m_copyURL = nullptr;
    QCheckBox *m_https = nullptr;
    QLabel *m_httpsNote = nullptr;
    QPushButton *m_installClient = nullptr;
    bool m_installingClient = false;
    QPushButton *m_terminal = nullptr;
    QPushButton *m_client = nullptr;
};

} // namespace kiv
