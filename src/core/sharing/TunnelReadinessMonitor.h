#pragma once

#include <chrono>
#include <functional>

#include <QObject>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace kiv {

/// Asks a connector's readiness address again and again: one GET at a time, each given 2 seconds,
/// the next one `interval` after the answer was handled. Reports every answer (200 or not) and
/// never gives up; destroying the monitor cancels the request in flight. Main thread only.
class TunnelReadinessMonitor final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TunnelReadinessMonitor)
public:
    TunnelReadinessMonitor(QUrl url, std::chrono::milliseconds interval,
                           std::function<void(bool ready)> onAnswer, QObject *parent = nullptr);
    ~TunnelReadinessMonitor() override;

private:
    void ask();
    void answered();

    QUrl m_url;
    std::chrono::milliseconds m_interval;
    std::function<void(bool)> m_onAnswer;
    QNetworkAccessManager *m_client = nullptr;
    QNetworkReply *m_reply = nullptr;
    QTimer *m_pause = nullptr;
};

} // namespace kiv
