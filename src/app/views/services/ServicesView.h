#pragma once

#include <functional>
#include <optional>

#include <QPointer>
#include <QUuid>
#include <QWidget>

class QAction;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;
class QTreeView;

namespace kiv {

class AppDatabaseDiscovery;
class AppObjectStorage;
class AppProjects;
class AppServiceMigration;
class AppViewState;
class EmptyPanel;
class ErrorLine;
class ExternalDatabaseAdoptionStore;
class ExternalDatabaseDetail;
class ExternalDatabaseManager;
class OperationRunner;
class ReverbManager;
class RuntimeManager;
class ServiceDetail;
class ServiceManager;
class ReverbView;
class ServiceListModel;
struct ExternalDatabaseConnection;

/// The Services page: the managed services and the connected existing databases, the selected
/// one's detail, the offer to bring in database servers of other tools, and the toolbar with the
/// update check, the diagnostics export and the add menu. The selection lives in
/// `AppViewState::selectedServiceID`.
class ServicesView final : public QWidget
{
    Q_OBJECT
public:
    /// What the page and the panes and sheets it opens work with. None is owned; all outlive the
    /// window.
    struct Context
    {
        OperationRunner *runner = nullptr;
        AppViewState *viewState = nullptr;
        ServiceManager *services = nullptr;
        ExternalDatabaseManager *externalDatabases = nullptr;
        ExternalDatabaseAdoptionStore *databaseAdoption = nullptr;
        AppDatabaseDiscovery *databaseDiscovery = nullptr;
        AppProjects *projects = nullptr;
        AppServiceMigration *serviceMigration = nullptr;
        AppObjectStorage *objectStorage = nullptr;
        ReverbManager *reverb = nullptr;
        RuntimeManager *runtimes = nullptr;
        /// The pane of a saved connection to another tool's server, made in `parent`.
        std::function<ExternalDatabaseDetail *(ExternalDatabaseConnection connection, QWidget *parent)>
            makeConnectionPane;
    };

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
