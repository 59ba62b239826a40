#pragma once

#include <optional>

#include <QDialog>
#include <qcoro/qcorotask.h>

#include "app/support/Ref.h"
#include "core/foundation/CancellationToken.h"
#include "core/services/instances/ServiceInstance.h"
#include "core/services/registry/ServiceRemovalPlan.h"

class QDialogButtonBox;
class QLabel;
class QPushButton;

namespace kiv {

class BusyLine;
class BusySheetLock;
class ErrorLine;
class OperationRunner;
class ServiceManager;

/// The sheet that moves a stopped service's whole folder to the desktop's trash and forgets the
/// service: it asks the registry for a measured removal plan, shows it, and hands exactly that
/// plan back when the user confirms. Refusals show in place.
class ServiceTrashSheet final : public QDialog
{
    Q_OBJECT
public:
    /// `runner` runs the measurement and the move.
    ServiceTrashSheet(Ref<OperationRunner> runner, Ref<ServiceManager> services, ServiceInstance instance,
                      QWidget *parent = nullptr);
    ~ServiceTrashSheet() override;

    const std::optional<ServiceRemovalPlan> &plan() const { return m_plan; }

private:
    QCoro::Task<> load();
    QCoro::Task<> apply();
    void follow();

    Ref<OperationRunner> m_runner;
    Ref<ServiceManager> m_services;
    ServiceInstance m_instance;
    std::optional<ServiceRemovalPlan> m_plan;
    bool m_loading = true;
    /// Held while the service moves to the Trash: Escape and the window's close button do nothing
    /// then, as a service walked away from would seem kept while it goes.
    BusySheetLock *m_lock = nullptr;
    /// Ends the measurement when the sheet goes.
    CancellationToken m_loadCancel;
    BusyLine *m_checking = nullptr;
    QWidget *m_review = nullptr;
    QLabel *m_kind = nullptr;
    QLabel *m_size = nullptr;
    QLabel *m_folder = nullptr;
    ErrorLine *m_error = nullptr;
    BusyLine *m_moving = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_move = nullptr;
};

} // namespace kiv
