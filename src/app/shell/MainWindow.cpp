#include "app/shell/MainWindow.h"

#include <QAction>
#include <QEvent>
#include <QIcon>
#include <QKeySequence>
#include <QListWidget>
#include <QSplitter>
#include <QStackedWidget>

#include "app/model/AppModel.h"
#include "app/model/Destination.h"
#include "app/support/EmptyPanel.h"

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
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Coming back to the window is when the user may have changed the machine's set-up meanwhile.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        m_model->refreshRoutingWhenActive();
    }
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
