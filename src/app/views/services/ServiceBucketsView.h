#pragma once

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/support/KIVCard.h"
#include "app/views/services/ServicesContext.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/StepRunner.h"
#include "core/services/instances/ServiceInstance.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kiv {

class BusyLine;
class ErrorLine;
class ObjectStorageClientManager;
class ObjectStorageManager;
struct ObjectStorageBucket;

/// The "Buckets" card of an object-storage service: its buckets while it runs, creating one,
/// deleting an empty one after a confirmation, and the object-storage command-line client
/// installed and opened in a terminal for the service. Every action runs through the app's
/// operation runner; failures show in the card's one error line.
class ServiceBucketsView final : public KIVCard
{
    Q_OBJECT
public:
    /// The card's client manager comes from the context's object storage; terminals open in the one
    /// its projects prefer.
    ServiceBucketsView(const ServicesContext &context, ServiceInstance instance, QWidget *parent = nullptr);
    ~ServiceBucketsView() override;

    ObjectStorageManager *storage() const { return m_storage.get(); }

private:
    void followRunning();
    void follow();
    void showBuckets();
    QCoro::Task<> refresh();
    QCoro::Task<> create();
    QCoro::Task<> remove(ObjectStorageBucket bucket);
    QCoro::Task<> installClient();
    QCoro::Task<> openTerminal();
    void confirmRemoval(const ObjectStorageBucket &bucket);
    bool running() const;
    bool nameIsValid() const;
    /// Runs `operation` through the runner; the failure's sentence, or none.
    QCoro::Task<std::optional<QString>> run(RunStep operation, CancellationToken cancel = {});

    Ref<OperationRunner> m_runner;
    Ref<ServiceManager> m_services;
    Ref<AppProjects> m_projects;
    ServiceInstance m_instance;
    std::unique_ptr<ObjectStorageManager> m_storage;
    std::unique_ptr<ObjectStorageClientManager> m_client;
    std::optional<bool> m_wasRunning;
    CancellationToken m_refreshCancel;
    QPushButton *m_clientButton = nullptr;
    BusyLine *m_clientBusy = nullptr;
    QWidget *m_section = nullptr;
    QLineEdit *m_name = nullptr;
    QPushButton *m_create = nullptr;
    QToolButton *m_refresh = nullptr;
    BusyLine *m_storageBusy = nullptr;
    QLabel *m_empty = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QLabel *m_stopped = nullptr;
    ErrorLine *m_error = nullptr;
};

} // namespace kiv
