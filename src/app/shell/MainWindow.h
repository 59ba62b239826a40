#pragma once

#include <QMainWindow>

class QListWidget;
class QStackedWidget;

namespace kiv {

class AppModel;

/// The one main window "KIV": a sidebar of the pages and the page shown beside it.
class MainWindow final : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(AppModel *model, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void showPage(int row);

    AppModel *m_model = nullptr; // not owned; the app outlives its window
    QListWidget *m_sidebar = nullptr;
    QStackedWidget *m_pages = nullptr;
};

} // namespace kiv
