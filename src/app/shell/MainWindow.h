#pragma once

#include <QMainWindow>
#include <QPointer>

class QListWidget;
class QStackedWidget;

namespace kiv {

class AppModel;
class ConnectDatabaseSheet;

/// The one main window "KIV": a sidebar of the pages and the page shown beside it. It tells the
/// model whether it is ready for an offer (the app active, the window shown, no dialog over it)
/// and presents the connect-database sheet while the model asks for it.
class MainWindow final : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(AppModel *model, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showPage(int row);
    void reportReadiness();
    bool hasDialogOpen() const;
    void presentConnectDatabase();

    AppModel *m_model = nullptr; // not owned; the app outlives its window
    QListWidget *m_sidebar = nullptr;
    QStackedWidget *m_pages = nullptr;
    QPointer<ConnectDatabaseSheet> m_connectDatabase;
};

} // namespace kiv
