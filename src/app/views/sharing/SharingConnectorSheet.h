#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace kiv {

class AppViewState;
class SiteManager;
class TunnelManager;
class ErrorLine;
class SharingRouteEditor;

/// The sheet that saves a dashboard-managed connector from its token. The token is typed only
/// into a masked field, handed once to the tunnel manager, and emptied after a save and on
/// Cancel; the sheet never shows a saved token. A refused save keeps everything typed.
class SharingConnectorSheet final : public QDialog
{
    Q_OBJECT
public:
    SharingConnectorSheet(SiteManager *sites, TunnelManager *tunnels, AppViewState *state,
                          QWidget *parent = nullptr);

protected:
    void reject() override;

private:
    void refresh();
    void save();

    TunnelManager *m_tunnels = nullptr; // not owned; outlives the window
    AppViewState *m_state = nullptr;    // likewise
    QLineEdit *m_name = nullptr;
    QLineEdit *m_token = nullptr;
    SharingRouteEditor *m_routes = nullptr;
    QPushButton *m_save = nullptr;
    ErrorLine *m_error = nullptr;
};

} // namespace kiv
