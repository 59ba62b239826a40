#pragma once

#include <functional>

#include <QWidget>

#include "app/support/Ref.h"

class QLabel;

namespace kiv {

class BusyLine;
class ServiceManager;

/// What the service manager prepares now: its operation text (or the host's fallback), a bar with
/// the download's share once its size is known (indeterminate before), the byte counts and, where
/// the host allows it, a Cancel button while the manager's operation can be cancelled.
class ServiceInstallationStatus final : public QWidget
{
    Q_OBJECT
public:
    /// `cancel` empty: no Cancel button.
    ServiceInstallationStatus(Ref<ServiceManager> services, QString fallbackMessage,
                              std::function<void()> cancel, QWidget *parent = nullptr);
    void setFallbackMessage(const QString &message);
    QString text() const;

private:
    void follow();

    Ref<ServiceManager> m_services;
    QString m_fallback;
    std::function<void()> m_cancel;
    BusyLine *m_line = nullptr;
    QLabel *m_detail = nullptr;
};

} // namespace kiv
