#include "app/views/services/ServiceBucketsView.h"

#include <QBoxLayout>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "app/model/AppObjectStorage.h"
#include "app/model/AppProjects.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/CopyButton.h"
#include "app/support/Divider.h"
#include "app/support/ErrorLine.h"
#include "app/support/LayoutRows.h"
#include "app/support/MessageBoxes.h"
#include "app/support/ProjectHandoff.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/foundation/ErrorReply.h"
#include "core/services/objectstorage/ObjectStorageBucket.h"
#include "core/services/objectstorage/ObjectStorageClientManager.h"
#include "core/services/objectstorage/ObjectStorageManager.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

// The operations handed to the runner, as coroutines with their inputs as parameters.

QCoro::Task<> terminalStep(ObjectStorageClientManager *client, ServiceManager *services,
                           AppProjects *projects, ServiceInstance instance)
{
    const QString command = client->terminalCommand(instance);
    co_await ProjectHandoff::openTerminal(command, services->directory(instance),
                                          projects->preferredTerminal(), services->root().path());
}

} // namespace

// Every operation below is a named variable before it is awaited: a closure made inside the
// awaited expression itself is destroyed twice by this compiler.

ServiceBucketsView::ServiceBucketsView(const ServicesContext &context, ServiceInstance instance,
                                       QWidget *parent)
    : KIVCard(QStringLiteral("Buckets"), parent)
    , m_runner(context.runner)
    , m_services(context.services)
    , m_projects(context.projects)
    , m_instance(std::move(instance))
    , m_client(context.objectStorage->makeClient())
{
    setObjectName(QStringLiteral("serviceBuckets"));
    auto *header = new QHBoxLayout;
    header->addWidget(plainLabel(QStringLiteral("MinIO Client"), this));
    header->addStretch(1);
    m_clientButton = new QPushButton(this);
    m_clientButton->setObjectName(QStringLiteral("bucketClient"));
    header->addWidget(m_clientButton);
    addLayout(header);
    connect(m_clientButton, &QPushButton::clicked, this, [this] {
        if (m_client->executable()) {
            m_runner->launch(this, openTerminal());
        } else {
            m_runner->launch(this, installClient());
        }
    });
    m_clientBusy = new BusyLine(this);
    addWidget(m_clientBusy);

    m_section = new QWidget(this);
    auto *section = new QVBoxLayout(m_section);
    section->setContentsMargins(0, 0, 0, 0);
    auto *form = new QHBoxLayout;
    m_name = new QLineEdit(m_section);
    m_name->setObjectName(QStringLiteral("bucketName"));
    m_name->setPlaceholderText(QStringLiteral("Bucket name"));
    m_name->setAccessibleName(QStringLiteral("Bucket name"));
    m_create =
        new QPushButton(Symbols::icon(QStringLiteral("plus")), QStringLiteral("Create Bucket"), m_section);
    m_create->setObjectName(QStringLiteral("createBucket"));
    m_refresh = new QToolButton(m_section);
    m_refresh->setObjectName(QStringLiteral("refreshBuckets"));
    m_refresh->setIcon(Symbols::icon(QStringLiteral("arrow.clockwise")));
    m_refresh->setToolTip(QStringLiteral("Refresh buckets"));
    m_refresh->setAccessibleName(QStringLiteral("Refresh"));
    form->addWidget(m_name, 1);
    form->addWidget(m_create);
    form->addWidget(m_refresh);
    section->addLayout(form);
    auto *hint =
        secondaryText(QStringLiteral("Use 3–63 lowercase letters, digits, dots or hyphens."), m_section);
    hint->setFont(TextStyles::caption(hint->font()));
    section->addWidget(hint);
    m_storageBusy = new BusyLine(m_section);
    section->addWidget(m_storageBusy);
    m_empty = secondaryText(QStringLiteral("No buckets yet."), m_section);
    m_empty->setObjectName(QStringLiteral("noBuckets"));
    m_empty->setContentsMargins(0, Spacing::relatedStep, 0, Spacing::relatedStep);
    section->addWidget(m_empty);
    m_list = new QWidget(m_section);
    m_list->setObjectName(QStringLiteral("bucketList"));
    m_rows = new QVBoxLayout(m_list);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    section->addWidget(m_list);
    addWidget(m_section);
    m_stopped = secondaryText(QStringLiteral("Start this service to view and manage its buckets."), this);
    addWidget(m_stopped);
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("bucketsError"));
    addWidget(m_error);

    connect(m_name, &QLineEdit::textChanged, this, &ServiceBucketsView::follow);
    connect(m_name, &QLineEdit::returnPressed, this, [this] {
        if (m_create->isEnabled()) {
            m_runner->launch(this, create());
        }
    });
    connect(m_create, &QPushButton::clicked, this, [this] { m_runner->launch(this, create()); });
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_runner->launch(this, refresh()); });
    connect(m_client.get(), &ObjectStorageClientManager::changed, this, &ServiceBucketsView::follow);
    connect(m_services, &ServiceManager::changed, this, &ServiceBucketsView::followRunning);
    followRunning();
}

ServiceBucketsView::~ServiceBucketsView()
{
    m_refreshCancel.cancel();
}

bool ServiceBucketsView::running() const
{
    return m_services->status(m_instance.id).isRunning();
}

bool ServiceBucketsView::nameIsValid() const
{
    try {
        ObjectStorageManager::validateBucketName(m_name->text());
        return true;
    } catch (...) {
        return false;
    }
}

void ServiceBucketsView::followRunning()
{
    const bool now = running();
    if (m_wasRunning != now) {
        m_wasRunning = now;
        m_refreshCancel.cancel();
        m_refreshCancel = CancellationToken();
        if (now) {
            m_runner->launch(this, refresh());
        }
    }
    follow();
}

void ServiceBucketsView::follow()
{
    const bool isRunning = running();
    const bool installed = m_client->executable().has_value();
    m_clientButton->setText(installed ? QStringLiteral("Open Terminal") : QStringLiteral("Install mc"));
    m_clientButton->setAccessibleName(m_clientButton->text());
    m_clientButton->setIcon(installed ? Symbols::icon(QStringLiteral("terminal")) : QIcon());
    m_clientButton->setEnabled(!m_client->isBusy() && (!installed || isRunning));
    m_clientBusy->setText(m_client->isBusy() ? m_client->operation() : QString());
    const bool showsBuckets = isRunning && m_storage;
    m_section->setVisible(showsBuckets);
    m_stopped->setVisible(!showsBuckets);
    if (!m_storage) {
        return;
    }
    const bool busy = m_storage->isBusy();
    m_create->setEnabled(!busy && nameIsValid());
    m_refresh->setEnabled(!busy);
    m_storageBusy->setText(busy ? QStringLiteral(" ") : QString());
    m_empty->setVisible(m_storage->buckets().empty() && !busy);
    showBuckets();
}

void ServiceBucketsView::showBuckets()
{
    removeRows(m_rows);
    const std::vector<ObjectStorageBucket> &buckets = m_storage->buckets();
    const bool busy = m_storage->isBusy();
    for (std::size_t index = 0; index < buckets.size(); ++index) {
        const ObjectStorageBucket &bucket = buckets[index];
        auto *row = new QWidget(m_list);
        row->setObjectName(QStringLiteral("bucket"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, Spacing::snugStep, 0, Spacing::snugStep);
        auto *symbol = smallSymbol(QStringLiteral("externaldrive"), row);
        auto *name = plainLabel(bucket.name, row);
        name->setObjectName(QStringLiteral("bucketNameLabel"));
        name->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        name->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        layout->addWidget(symbol);
        layout->addWidget(name);
        layout->addWidget(new CopyButton(bucket.name, row));
        layout->addStretch(1);
        if (bucket.createdAt) {
            auto *date = secondaryText(
                QLocale().toString(bucket.createdAt->toLocalTime().date(), QLocale::ShortFormat), row);
            date->setFont(TextStyles::caption(date->font()));
            layout->addWidget(date);
        }
        auto *remove = new QToolButton(row);
        remove->setObjectName(QStringLiteral("deleteBucket"));
        remove->setIcon(Symbols::icon(QStringLiteral("trash")));
        remove->setAutoRaise(true);
        remove->setToolTip(QStringLiteral("Delete this bucket only if it is empty"));
        remove->setAccessibleName(QStringLiteral("Delete Empty Bucket"));
        remove->setEnabled(!busy);
        connect(remove, &QToolButton::clicked, this, [this, bucket] { confirmRemoval(bucket); });
        layout->addWidget(remove);
        m_rows->addWidget(row);
        if (index + 1 < buckets.size()) {
            auto *divider = new Divider(m_list);
            m_rows->addWidget(divider);
        }
    }
}

QCoro::Task<std::optional<QString>> ServiceBucketsView::run(RunStep operation, CancellationToken cancel)
{
    try {
        co_await m_runner->runOperation(std::move(operation), std::move(cancel));
    } catch (...) {
        co_return errorReply(std::current_exception()).sentence;
    }
    co_return std::nullopt;
}

QCoro::Task<> ServiceBucketsView::refresh()
{
    if (!m_storage) {
        m_storage = std::make_unique<ObjectStorageManager>(m_services);
        connect(m_storage.get(), &ObjectStorageManager::changed, this, &ServiceBucketsView::follow);
    }
    QPointer<ServiceBucketsView> self(this);
    ObjectStorageManager *storage = m_storage.get();
    const ServiceInstance instance = m_instance;
    const CancellationToken cancel = m_refreshCancel;
    RunStep operation = [storage, instance](CancellationToken token) {
        return storage->refresh(instance, std::move(token));
    };
    std::optional<QString> failure = co_await run(std::move(operation), cancel);
    if (!self || cancel.isCancelled()) {
        co_return;
    }
    m_error->setMessage(failure);
    follow();
}

QCoro::Task<> ServiceBucketsView::create()
{
    if (!m_storage || m_storage->isBusy() || !nameIsValid()) {
        co_return;
    }
    QPointer<ServiceBucketsView> self(this);
    OperationRunner *runner = m_runner;
    ObjectStorageManager *storage = m_storage.get();
    const ServiceInstance instance = m_instance;
    const QString name = m_name->text();
    RunStep operation = [storage, name, instance](CancellationToken token) {
        return storage->createBucket(name, instance, std::move(token));
    };
    std::optional<QString> failure = co_await run(std::move(operation));
    if (!failure) {
        runner->record(QStringLiteral("Created bucket ") + name, false);
    }
    if (!self) {
        co_return;
    }
    if (!failure) {
        m_name->clear();
    }
    m_error->setMessage(failure);
}

void ServiceBucketsView::confirmRemoval(const ObjectStorageBucket &bucket)
{
    const Confirmation question{
        .title = QStringLiteral("Delete ") + bucket.name + QLatin1Char('?'),
        .text = QStringLiteral(
            "The storage service will refuse to delete a bucket that contains objects. KIV does "
            "not remove any objects."),
        .confirm = QStringLiteral("Delete Empty Bucket"),
        .destructive = true,
    };
    QPointer<ServiceBucketsView> self(this);
    MessageBoxes::confirm(this, question, [self, bucket](bool confirmed) {
        if (self && confirmed) {
            self->m_runner->launch(self.data(), self->remove(bucket));
        }
    });
}

QCoro::Task<> ServiceBucketsView::remove(ObjectStorageBucket bucket)
{
    if (!m_storage) {
        co_return;
    }
    QPointer<ServiceBucketsView> self(this);
    OperationRunner *runner = m_runner;
    ObjectStorageManager *storage = m_storage.get();
    const ServiceInstance instance = m_instance;
    RunStep operation = [storage, bucket, instance](CancellationToken token) {
        return storage->deleteEmptyBucket(bucket, instance, std::move(token));
    };
    std::optional<QString> failure = co_await run(std::move(operation));
    if (!failure) {
        runner->record(QStringLiteral("Deleted empty bucket ") + bucket.name, false);
    }
    if (self) {
        m_error->setMessage(failure);
    }
}

QCoro::Task<> ServiceBucketsView::installClient()
{
    QPointer<ServiceBucketsView> self(this);
    ObjectStorageClientManager *client = m_client.get();
    RunStep operation = [client](CancellationToken token) { return client->install(std::move(token)); };
    std::optional<QString> failure = co_await run(std::move(operation));
    if (self) {
        m_error->setMessage(failure);
        follow();
    }
}

QCoro::Task<> ServiceBucketsView::openTerminal()
{
    QPointer<ServiceBucketsView> self(this);
    ObjectStorageClientManager *client = m_client.get();
    const ServiceInstance instance = m_instance;
    RunStep operation = [client, services = m_services, projects = m_projects, instance](CancellationToken) {
        return terminalStep(client, services, projects, instance);
    };
    std::optional<QString> failure = co_await run(std::move(operation));
    // A successful hand-off leaves an earlier message in place.
    if (self && failure) {
        m_error->setMessage(failure);
    }
}

} // namespace kiv
