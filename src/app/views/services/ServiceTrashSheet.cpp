#include "app/views/services/ServiceTrashSheet.h"

#include <limits>
#include <memory>

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/BusySheetLock.h"
#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/services/ServiceActions.h"
#include "core/foundation/ByteSize.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

QString sizeText(const ServiceRemovalPlan &plan)
{
    const auto largest = static_cast<std::uint64_t>(std::numeric_limits<qint64>::max());
    const qint64 bytes = static_cast<qint64>(std::min(plan.approximateBytes, largest));
    return (plan.countWasLimited ? QStringLiteral("At least ") : QString()) + fileSizeText(bytes);
}

// Coroutines with their inputs as parameters, so the operations handed to the runner are plain
// lambdas whose closures need not outlive their call.

QCoro::Task<> moveFolder(ServiceManager *services, ServiceRemovalPlan plan)
{
    co_await services->moveToTrash(std::move(plan));
}

} // namespace

ServiceTrashSheet::ServiceTrashSheet(Ref<OperationRunner> runner, Ref<ServiceManager> services,
                                     ServiceInstance instance, QWidget *parent)
    : QDialog(parent)
    , m_runner(runner)
    , m_services(services)
    , m_instance(std::move(instance))
{
    m_lock = new BusySheetLock(this);
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("serviceTrashSheet"),
                                            .title = QStringLiteral("Move to Trash"),
                                            .width = Spacing::serviceTrashSheetWidth,
                                            .inset = Spacing::serviceTrashSheetInset,
                                            .spacing = Spacing::serviceTrashSheetSpacing,
                                            .subtitle = QString(),
                                            .symbol = QStringLiteral("trash"),
                                            .heading = QStringLiteral("Move ") + m_instance.name +
                                                       QStringLiteral(" to Trash?")})
                              .column;
    layout->addWidget(secondaryText(QStringLiteral("KIV will remove this stopped service and move its data, "
                                                   "configuration, and logs to the Trash."),
                                    this));
    m_checking = new BusyLine(this);
    m_checking->setObjectName(QStringLiteral("checkingFolder"));
    layout->addWidget(m_checking);

    m_review = new QWidget(this);
    m_review->setObjectName(QStringLiteral("removalPlan"));
    auto *review = new QVBoxLayout(m_review);
    review->setContentsMargins(0, 0, 0, 0);
    review->setSpacing(Spacing::serviceTrashSheetSpacing);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(Spacing::groupStep);
    grid->setVerticalSpacing(Spacing::rowStep);
    m_kind = plainLabel(m_review);
    m_kind->setObjectName(QStringLiteral("planKind"));
    m_size = plainLabel(m_review);
    m_size->setObjectName(QStringLiteral("planSize"));
    grid->addWidget(secondaryText(QStringLiteral("Service"), m_review), 0, 0);
    grid->addWidget(m_kind, 0, 1);
    grid->addWidget(secondaryText(QStringLiteral("Data"), m_review), 1, 0);
    grid->addWidget(m_size, 1, 1);
    grid->setColumnStretch(1, 1);
    review->addLayout(grid);
    auto *folderRow = new QHBoxLayout;
    m_folder = secondaryText({}, m_review);
    m_folder->setObjectName(QStringLiteral("planFolder"));
    m_folder->setFont(TextStyles::caption(QFontDatabase::systemFont(QFontDatabase::FixedFont)));
    m_folder->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto *show = new QPushButton(QStringLiteral("Show Folder"), m_review);
    show->setObjectName(QStringLiteral("showPlanFolder"));
    show->setAutoDefault(false);
    connect(show, &QPushButton::clicked, this, [this] {
        if (m_plan) {
            ServiceActions::openWithDesktop(m_runner, QUrl::fromLocalFile(m_plan->directory));
        }
    });
    folderRow->addWidget(m_folder, 1, Qt::AlignTop);
    folderRow->addWidget(show, 0, Qt::AlignTop);
    review->addLayout(folderRow);
    review->addWidget(
        secondaryText(QStringLiteral("The files remain recoverable until you empty the Trash. To keep the "
                                     "data in KIV’s folder, cancel and choose Remove Service instead."),
                      m_review));
    layout->addWidget(m_review);

    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("trashError"));
    layout->addWidget(m_error);
    auto *buttonRow = new QHBoxLayout;
    m_moving = new BusyLine(this);
    buttonRow->addWidget(m_moving, 1);
    auto *buttons = new QDialogButtonBox(this);
    m_cancel = buttons->addButton(QDialogButtonBox::Cancel);
    m_cancel->setObjectName(QStringLiteral("cancelTrash"));
    // Cancel is the only enabled button while the plan loads, so it takes the focus; as an
    // auto-default button it would then take Return from "Move to Trash".
    m_cancel->setAutoDefault(false);
    m_move = buttons->addButton(QStringLiteral("Move to Trash"), QDialogButtonBox::DestructiveRole);
    m_move->setObjectName(QStringLiteral("moveToTrash"));
    m_move->setDefault(true);
    connect(m_cancel, &QPushButton::clicked, this, &ServiceTrashSheet::reject);
    m_lock->addControls({m_cancel});
    connect(m_move, &QPushButton::clicked, this, [this] { m_runner->launch(this, apply()); });
    buttonRow->addWidget(buttons);
    layout->addLayout(buttonRow);
    follow();
    m_runner->launch(this, load());
}

ServiceTrashSheet::~ServiceTrashSheet()
{
    m_loadCancel.cancel();
}

QCoro::Task<> ServiceTrashSheet::load()
{
    QPointer<ServiceTrashSheet> self(this);
    OperationRunner *runner = m_runner;
    const ServiceInstance instance = m_instance;
    ServiceManager *services = m_services;
    std::optional<ServiceRemovalPlan> plan;
    const CancellationToken closing = m_loadCancel;
    std::optional<QString> failure;
    try {
        OperationRunner::TypedOperation<ServiceRemovalPlan> operation = [services,
                                                                         instance](CancellationToken cancel) {
            return services->removalPlan(instance, std::move(cancel));
        };
        plan = co_await runner->runOperation(std::move(operation), closing);
    } catch (const CancellationError &) {
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    m_plan = std::move(plan);
    m_error->setMessage(failure);
    m_loading = false;
    follow();
}

QCoro::Task<> ServiceTrashSheet::apply()
{
    if (!m_plan || m_loading || m_lock->isHeld()) {
        co_return;
    }
    m_lock->setHeld(true);
    m_error->setMessage(std::nullopt);
    follow();
    QPointer<ServiceTrashSheet> self(this);
    OperationRunner *runner = m_runner;
    const ServiceRemovalPlan plan = *m_plan;
    const QString name = m_instance.name;
    std::optional<QString> failure;
    try {
        ServiceManager *services = m_services;
        RunStep operation = [services, plan](CancellationToken) { return moveFolder(services, plan); };
        co_await runner->runOperation(std::move(operation));
        runner->record(QStringLiteral("Moved ") + name + QStringLiteral(" to Trash"), false);
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    m_lock->setHeld(false);
    if (!failure) {
        accept();
        co_return;
    }
    m_error->setMessage(failure);
    follow();
}

void ServiceTrashSheet::follow()
{
    m_checking->setText(m_loading ? QStringLiteral("Checking the data folder…") : QString());
    m_review->setVisible(m_plan.has_value());
    if (m_plan) {
        m_kind->setText(title(m_plan->instance.kind));
        m_size->setText(sizeText(*m_plan));
        m_folder->setText(m_plan->directory);
    }
    m_moving->setText(m_lock->isHeld() ? QStringLiteral("Moving to Trash…") : QString());
    m_move->setEnabled(m_plan && !m_loading && !m_lock->isHeld());
    adjustSize();
}

} // namespace kiv
