#include "app/shell/MainWindow.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QKeySequence>
#include <QListWidget>
#include <QSplitter>
#include <QStackedWidget>

#include "app/model/AppModel.h"
#include "app/model/DatabaseOffer.h"
#include "app/model/Destination.h"
#include "app/support/EmptyPanel.h"
#include "app/views/ConnectDatabaseSheet.h"
#include "core/externaldb/ExternalDatabaseAdoptionStore.h"

namespace kiv {

MainWindow::MainWindow(AppModel *model, QWidget *parent)
    : QMainWindow(parent)
    , m_model(model)
{
    setWindowTitle(QStringLiteral("KIV"));
    resize(980, 650);
    auto *splitter = new QSplitter(this);
    m_sidebar = new QListWidget(splitter);
    m_sidebar->setAccessibleName(QStringLiteral("Pages"));
    m_pages = new QStackedWidget(splitter);
    for (const Destination destination : Destinations::all()) {
        const QString title = Destinations::title(destination);
        m_sidebar->addItem(new QListWidgetItem(QIcon::fromTheme(Destinations::iconName(destination)), title));
        m_pages->addWidget(new EmptyPanel(Destinations::iconName(destination), title,
                                          QStringLiteral("This page arrives with a later version of KIV. The "
                                                         "command line already reaches what exists: run kiv "
                                                         "--help in a terminal."),
                                          m_pages));
        if (const std::optional<QChar> digit = Destinations::shortcut(destination)) {
            auto *action = new QAction(title, this);
            action->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + *digit));
            const int row = m_sidebar->count() - 1;
            connect(action, &QAction::triggered, this, [this, row] { m_sidebar->setCurrentRow(row); });
            addAction(action);
        }
    }
    m_sidebar->setMaximumWidth(220);
    splitter->setStretchFactor(1, 1);
    setCentralWidget(splitter);
    connect(m_sidebar, &QListWidget::currentRowChanged, this, &MainWindow::showPage);

    m_sidebar->setCurrentRow(static_cast<int>(m_model->selection().value_or(Destination::sites)));

    // Any dialog of the app, wherever it is opened, holds an offer back while it is shown.
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &MainWindow::reportReadiness);
    connect(m_model, &AppModel::changed, this, &MainWindow::presentConnectDatabase);
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Coming back to the window is when the user may have changed the machine's set-up meanwhile.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        m_model->refreshRoutingWhenActive();
    }
    if (event->type() == QEvent::ActivationChange || event->type() == QEvent::WindowStateChange) {
        reportReadiness();
    }
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    reportReadiness();
}

void MainWindow::hideEvent(QHideEvent *event)
{
    QMainWindow::hideEvent(event);
    reportReadiness();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && watched != this &&
        watched->isWidgetType()) {
        const auto *widget = static_cast<QWidget *>(watched);
        if (widget->isWindow() && widget->isModal()) {
            // Judged once the show or hide has finished, when the window's visibility is settled.
            QMetaObject::invokeMethod(this, &MainWindow::reportReadiness, Qt::QueuedConnection);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::reportReadiness()
{
    const bool ready = QGuiApplication::applicationState() == Qt::ApplicationActive && isVisible() &&
                       !isMinimized() && !hasDialogOpen();
    m_model->setMainWindowReady(ready);
}

bool MainWindow::hasDialogOpen() const
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::any_of(windows.begin(), windows.end(), [this](const QWidget *window) {
        return window != this && window->isVisible() && window->isModal();
    });
}

void MainWindow::presentConnectDatabase()
{
    const DatabaseOffer &offer = m_model->databaseOffer();
    if (!offer.showConnectDatabase || m_connectDatabase) {
        return;
    }
    const bool offered = offer.automaticOffer.has_value();
    m_connectDatabase = new ConnectDatabaseSheet(
        offered ? *offer.automaticOffer : m_model->databaseAdoption().candidates(), offered, this);
    m_connectDatabase->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_connectDatabase, &QDialog::finished, this, [this] {
        m_model->setShowConnectDatabase(false);
        m_model->finishDatabaseOffer();
    });
    m_connectDatabase->open();
}

void MainWindow::showPage(int row)
{
    if (row < 0) {
        return;
    }
    m_pages->setCurrentIndex(row);
    m_model->setSelection(Destinations::all()[static_cast<std::size_t>(row)]);
}

} // namespace kiv
