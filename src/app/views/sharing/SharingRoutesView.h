#pragma once

#include <optional>

#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/views/sharing/SharingView.h"
#include "core/sharing/TunnelRoute.h"

class QCheckBox;
class QComboBox;
class QPushButton;
class QVBoxLayout;

namespace kiv {

class SharingRouteEditor;

/// The lasting connections of the Sharing page: saved domain routes of a named tunnel (several
/// sites published through one tunnel) and dashboard-managed connectors. Saved routes stay
/// private until "Start Sharing". Failures of this panel go to the window's error banner.
class SharingRoutesView final : public QWidget
{
    Q_OBJECT
public:
    explicit SharingRoutesView(SharingView::Context context, QWidget *parent = nullptr);

private:
    QWidget *makeNamedCard();
    QWidget *makeConnectorCard();
    void refresh();
    void refreshConnectors();
    std::optional<NamedTunnel> selected() const;
    void chooseTunnel(const QString &id);
    void importCredentials();
    void saveRoutes();
    void confirmNamed();
    void confirmRemote(const RemoteTunnel &connector);
    void confirmRemoval(const RemoteTunnel &connector);
    QCoro::Task<> shareNamed();
    QCoro::Task<> shareRemote(RemoteTunnel connector);

    SharingView::Context m_context;
    QString m_tunnelID;
    bool m_busy = false;

    QComboBox *m_tunnelPicker = nullptr;
    QPushButton *m_import = nullptr;
    QWidget *m_selectedSection = nullptr;
    SharingRouteEditor *m_routes = nullptr;
    QCheckBox *m_createDNS = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_share = nullptr;
    QVBoxLayout *m_connectorRows = nullptr;
    QPushButton *m_addConnector = nullptr;
};

} // namespace kiv
