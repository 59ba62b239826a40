// A bare Qt Widgets program: a main window with a list of a few rows and a label, shown and idling
// in the event loop. bench/app-start.sh and bench/idle-memory.sh read its resident memory beside
// the app's, as the floor any Qt Widgets app on this machine starts from: the same Qt, platform
// plugin and fonts, with text drawn, so the font files a window's text needs are loaded here too.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QMainWindow window;
    auto *central = new QWidget(&window);
    auto *layout = new QHBoxLayout(central);
    auto *list = new QListWidget(central);
    for (int row = 1; row <= 20; ++row) {
        list->addItem(QStringLiteral("site%1.test").arg(row));
    }
    layout->addWidget(list);
    layout->addWidget(new QLabel(QStringLiteral("No site selected"), central));
    window.setCentralWidget(central);
    window.resize(980, 650);
    window.show();
    return application.exec();
}
