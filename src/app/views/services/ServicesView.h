#pragma once

#include <optional>

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include "app/views/services/ServicesContext.h"

class QAction;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;
class QTreeView;

namespace kiv {

class EmptyPanel;
class ErrorLine;
class ExternalDatabaseDetail;
class ServiceDetail;
class ReverbView;
class ServiceListModel;

/// The Services page: the managed services and the connected existing databases, the selected
/// one's detail, the offer to bring in database servers of other tools, and the toolbar with the
/// update check, the diagnostics export and the add menu. The selection lives in
/// `AppViewState::selectedServiceID`.
class ServicesView final : public QWidget
{
    Q_OBJECT
public:
    using Context = ServicesContext;

    explicit ServicesView(Context context, QWidget *parent = nullptr);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *makeToolBar();
    QWidget *makeBanner();
    QWidget *makeEmptyState();
    void followServices();
    void followModel();
    void followAdoption();
    void selectionChanged();
    void placeRunButtons();
    void updateRunButtons();
    void showDetail();
    void dropExistingPane();
    void refreshWhenDue();
    void showWebSockets();

    Context m_context;
    ServiceListModel *m_list = nullptr;
    QWidget *m_banner = nullptr;
    QLabel *m_bannerText = nullptr;
    QStackedWidget *m_content = nullptr;
    QWidget *m_emptyState = nullptr;
    EmptyPanel *m_emptyPanel = nullptr;
    ErrorLine *m_refusal = nullptr;
    QAction *m_create = nullptr;
    QWidget *m_emptyActions = nullptr;
    QWidget *m_split = nullptr;
    QTreeView *m_tree = nullptr;
    QStackedWidget *m_detailStack = nullptr;
    EmptyPanel *m_noSelection = nullptr;
    ExternalDatabaseDetail *m_existing = nullptr;
    ServiceDetail *m_detail = nullptr;
    QAction *m_checkUpdates = nullptr;
    QTimer *m_refresh = nullptr;
    /// The WebSocket servers' sheet while it is open.
    QPointer<ReverbView> m_webSockets;
    std::size_t m_instanceCount = 0;
    bool m_selecting = false;
};

} // namespace kiv
