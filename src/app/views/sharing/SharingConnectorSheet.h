#pragma once

#include <QDialog>

#include "app/support/Ref.h"
#include "app/views/sharing/SharingView.h"

class QLineEdit;
class QPushButton;

namespace kiv {

class ErrorLine;
class SharingRouteEditor;

/// The sheet that saves a dashboard-managed connector from its token. The token is typed only
/// into a masked field, handed once to the tunnel manager, and emptied after a save and on
/// Cancel; the sheet never shows a saved token. A refused save keeps everything typed.
class SharingConnectorSheet final : public QDialog
{
    Q_OBJECT
public:
    explicit SharingConnectorSheet(const SharingView::Context &context, QWidget *parent = nullptr);

protected:
    void reject() override;

private:
    void refresh();
    void save();

    Ref<TunnelManager> m_tunnels;
    Ref<AppViewState> m_state;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_token = nullptr;
    SharingRouteEditor *m_routes = nullptr;
    QPushButton *m_save = nullptr;
    ErrorLine *m_error = nullptr;
};

} // namespace kiv
