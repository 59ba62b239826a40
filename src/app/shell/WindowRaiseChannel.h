#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace kiv {

/// The app's own small socket in its data root, through which a second launch of KIV for the same
/// data root asks the running app to bring its window forward instead of refusing to start. Only
/// the user can connect (the socket is 0600 in the 0700 data root). A launch sends one short line
/// at once, so the channel holds a handful of connections, each for a short time: any more are
/// closed unread, and a connection that has not sent its line by the deadline is closed, so no
/// crowd of idle connections uses up the app's descriptors.
class WindowRaiseChannel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WindowRaiseChannel)
public:
    /// Listens at `path(root)`; the caller holds the data root's lock, so a socket file left by a
    /// crashed app is replaced. Without the socket a second launch keeps its refusal.
    explicit WindowRaiseChannel(const QString &root, QObject *parent = nullptr);
    ~WindowRaiseChannel() override;

    /// Connections held at once; the next ones are closed as they arrive.
    static constexpr int places = 4;
    /// How long a connection may take to send its line.
    static constexpr int requestDeadlineMilliseconds = 2000;

    static QString path(const QString &root);
    /// Asks the app that holds `root` to bring its window forward; true once it has answered.
    /// Blocks for at most `timeoutMilliseconds`: called before any window exists.
    static bool askRunningApp(const QString &root, int timeoutMilliseconds = 3000);

Q_SIGNALS:
    void raiseRequested();

private:
    void answer();

    QLocalServer *m_server = nullptr;
    QString m_path;
    int m_held = 0;
};

} // namespace kiv
