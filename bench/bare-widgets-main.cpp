// A bare Qt Widgets program: one application object and one shown, empty window, idling in the
// event loop. bench/app-start.sh reads its resident memory beside the app's, as the floor any
// Qt Widgets app on this machine starts from.
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.resize(980, 650);
    window.show();
    return application.exec();
}
