#pragma once

#include <QDialog>

#include "app/support/Ref.h"
#include "core/services/instances/ServiceInstance.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace kiv {

class ServiceManager;
class ErrorLine;

/// The sheet that renames a service, moves it to another main port and switches its start at
/// open: it edits a copy of the record and saves the whole copy through the registry, showing the
/// registry's refusal in place with the edits kept. A record changed elsewhere while the sheet was
/// open is never overwritten.
class ServiceSettingsSheet final : public QDialog
{
    Q_OBJECT
public:
    ServiceSettingsSheet(Ref<ServiceManager> services, ServiceInstance instance, QWidget *parent = nullptr);

    void save();

private:
    void followStatus();

    Ref<ServiceManager> m_services;
    /// The record as it was when the sheet opened.
    ServiceInstance m_original;
    QLineEdit *m_name = nullptr;
    QSpinBox *m_port = nullptr;
    QCheckBox *m_autoStart = nullptr;
    ErrorLine *m_error = nullptr;
};

} // namespace kiv
