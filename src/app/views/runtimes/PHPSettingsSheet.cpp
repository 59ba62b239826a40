#include "app/views/runtimes/PHPSettingsSheet.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>

#include "app/model/AppRuntimeChanges.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusySheetLock.h"
#include "app/support/CopyButton.h"
#include "app/support/Divider.h"
#include "app/support/MiniProgress.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/runtimes/PHPExtensionsTab.h"
#include "app/views/runtimes/RuntimeActions.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/packages/trust/PackageSources.h"
#include "core/php/InspectorPHPSettings.h"
#include "core/php/PHPExtensionManager.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

constexpr int sourceWidth = 100;
constexpr int phpSettingsFieldWidth = 110;
constexpr int messageHeight = 55;
constexpr int placeholderHeight = 170;

QString sentence(const std::exception_ptr &failure)
{
    return errorReply(failure).sentence;
}

/// Writes the Custom values and comments out the Default ones; the backup location is shown as
/// soon as the file is written, even when a later step of the reconfiguration fails.
QCoro::Task<> writeVersionSettings(QPointer<PHPSettingsSheet> sheet, InspectorPHPSettingsSnapshot snapshot,
                                   InspectorPHPSettings::Values values,
                                   std::set<InspectorPHPSetting> inheriting)
{
    const std::optional<QString> backup = InspectorPHPSettings::save(snapshot, values, inheriting, true);
    if (sheet) {
        sheet->setBackup(backup);
    }
    co_return;
}

QCoro::Task<> refreshQuietly(std::shared_ptr<PHPExtensionManager> extensions,
                             RuntimeInstallation installation)
{
    try {
        co_await extensions->refresh(std::move(installation));
    } catch (...) {
        // A list that cannot be read again keeps what it showed; the change's own outcome is shown.
    }
}

} // namespace

PHPSettingsSheet::PHPSettingsSheet(const RuntimesContext &context, RuntimeInstallation installation,
                                   QWidget *parent)
    : QDialog(parent)
    , m_runner(context.runner)
    , m_runtimes(context.runtimes)
    , m_changes(context.changes)
    , m_state(context.viewState)
    , m_installation(std::move(installation))
{
    m_lock = new BusySheetLock(this);
    const RuntimeDownloadSources &downloads = m_runtimes->downloadSources();
    m_extensions = std::make_shared<PHPExtensionManager>(
        m_runtimes->root(), ManagedPHPInstaller::Sources{downloads.php, downloads.session},
        PHPExtensionManager::RedisSource::from(context.sources));
    setAttribute(Qt::WA_DeleteOnClose);
    m_busy = miniProgress(QStringLiteral("Working"), this);
    m_busy->setObjectName(QStringLiteral("settingsBusy"));
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("phpSettingsSheet"),
                                            .title = QStringLiteral("PHP ") + m_installation.version,
                                            .width = Spacing::phpSettingsSheetWidth,
                                            .inset = Spacing::phpSettingsSheetInset,
                                            .spacing = Spacing::sectionStep,
                                            .accessory = m_busy})
                              .column;
    setFixedHeight(Spacing::phpSettingsSheetHeight);

    m_tabs = new QTabBar(this);
    m_tabs->setObjectName(QStringLiteral("configurationTabs"));
    m_tabs->setAccessibleName(QStringLiteral("Configuration"));
    m_tabs->addTab(QStringLiteral("Settings"));
    m_tabs->addTab(QStringLiteral("Extensions"));
    layout->addWidget(m_tabs);
    m_tabStack = new QStackedWidget(this);
    m_tabStack->addWidget(makeSettingsTab());
    m_extensionsTab = new PHPExtensionsTab(*this, m_extensions, m_installation, m_tabStack);
    m_tabStack->addWidget(m_extensionsTab);
    layout->addWidget(m_tabStack, 1);
    connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) {
        m_tabStack->setCurrentIndex(index);
        updateState();
    });

    m_message = plainLabel(this);
    m_message->setObjectName(QStringLiteral("settingsMessage"));
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    TextStyles::makeTone(m_message, TextStyles::Tone::warning);
    m_messageArea = new QScrollArea(this);
    m_messageArea->setWidget(m_message);
    m_messageArea->setWidgetResizable(true);
    m_messageArea->setFrameShape(QFrame::NoFrame);
    m_messageArea->setFixedHeight(messageHeight);
    layout->addWidget(m_messageArea);
    auto *divider = new Divider(this);
    layout->addWidget(divider);
    layout->addWidget(makeButtonRow());

    connect(m_extensions.get(), &PHPExtensionManager::changed, this, &PHPSettingsSheet::updateState);
    connect(context.runtimes, &RuntimeManager::changed, this, &PHPSettingsSheet::updateState);
    connect(context.downloads, &RuntimeInstallQueue::changed, this, &PHPSettingsSheet::updateState);
    connect(context.siteWorkflow, &RuntimeSiteWorkflow::busyChanged, this, &PHPSettingsSheet::updateState);
    updateState();
}

PHPSettingsSheet::~PHPSettingsSheet()
{
    m_loadCancel.cancel();
    if (m_operation) {
        m_operation->cancel();
    }
}

QWidget *PHPSettingsSheet::makeSettingsTab()
{
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_settingsStack = new QStackedWidget(scroll);
    m_settingsPlaceholder = secondaryLine(QString(), m_settingsStack, false);
    m_settingsPlaceholder->setObjectName(QStringLiteral("settingsPlaceholder"));
    m_settingsPlaceholder->setFixedHeight(placeholderHeight);
    m_settingsStack->addWidget(m_settingsPlaceholder);

    auto *loaded = new QWidget(m_settingsStack);
    auto *layout = new QVBoxLayout(loaded);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::sectionStep);
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(Spacing::stackSpacing);
    grid->setVerticalSpacing(Spacing::rowStep);
    grid->setContentsMargins(0, Spacing::tightStep, 0, Spacing::tightStep);
    grid->setColumnStretch(0, 1);
    int row = 0;
    for (const InspectorPHPSetting setting : allInspectorPHPSettings()) {
        grid->addWidget(plainLabel(title(setting), loaded), row, 0);
        SettingRow controls;
        controls.source = new QComboBox(loaded);
        controls.source->setObjectName(rawValue(setting) + QStringLiteral("-source"));
        controls.source->setAccessibleName(title(setting) + QStringLiteral(" source"));
        controls.source->addItems({QStringLiteral("Default"), QStringLiteral("Custom")});
        controls.source->setFixedWidth(sourceWidth);
        connect(controls.source, &QComboBox::activated, this,
                [this, setting](int index) { chooseSource(setting, index == 1); });
        grid->addWidget(controls.source, row, 1);
        controls.field = new QLineEdit(loaded);
        controls.field->setObjectName(rawValue(setting));
        controls.field->setAccessibleName(title(setting));
        controls.field->setPlaceholderText(placeholder(setting));
        controls.field->setFixedWidth(phpSettingsFieldWidth);
        connect(controls.field, &QLineEdit::textEdited, this, [this, setting](const QString &text) {
            m_values[setting] = text;
            m_backup.reset();
            updateState();
        });
        grid->addWidget(controls.field, row, 2);
        m_rows.emplace(setting, controls);
        ++row;
    }
    layout->addLayout(grid);
    auto *help =
        secondaryText(QStringLiteral("Sizes accept K, M or G; memory accepts −1 for unlimited. Timeout "
                                     "is in seconds; 0 is unlimited."),
                      loaded, true);
    layout->addWidget(help);
    auto *divider = new Divider(loaded);
    layout->addWidget(divider);
    auto *explanation =
        secondaryText(QStringLiteral("Defaults follow the global PHP settings. Choose Custom to override a "
                                     "value for this version. Running sites restart automatically."),
                      loaded);
    layout->addWidget(explanation);
    auto *actions = new QHBoxLayout;
    auto *open = new QPushButton(Symbols::icon(QStringLiteral("doc.text")),
                                 QStringLiteral("Open Configuration"), loaded);
    open->setObjectName(QStringLiteral("openConfiguration"));
    connect(open, &QPushButton::clicked, this, [this] {
        if (m_snapshot) {
            RuntimeActions::openWithDefaultApplication(m_state, m_snapshot->path);
        }
    });
    actions->addWidget(open);
    m_reload =
        new QPushButton(Symbols::icon(QStringLiteral("arrow.clockwise")), QStringLiteral("Reload"), loaded);
    m_reload->setObjectName(QStringLiteral("reloadSettings"));
    // Not the sheet's operation: a reload is not cancelled from the sheet.
    connect(m_reload, &QPushButton::clicked, this,
            [this] { m_runner->launch(this, reload(CancellationToken())); });
    actions->addWidget(m_reload);
    actions->addStretch(1);
    m_copyLocation = new CopyButton({}, loaded);
    m_copyLocation->setObjectName(QStringLiteral("copySettingsPath"));
    actions->addWidget(m_copyLocation);
    layout->addLayout(actions);
    m_saved = plainLabel(QStringLiteral("Settings saved. The previous file is backed up."), loaded);
    m_saved->setObjectName(QStringLiteral("settingsSaved"));
    TextStyles::makeTone(m_saved, TextStyles::Tone::success);
    layout->addWidget(symbolLine(QStringLiteral("checkmark.circle"), m_saved, loaded));
    layout->addStretch(1);
    m_settingsStack->addWidget(loaded);
    scroll->setWidget(m_settingsStack);
    return scroll;
}

QWidget *PHPSettingsSheet::makeButtonRow()
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    m_showBackup = new QPushButton(QStringLiteral("Show Backup"), row);
    m_showBackup->setObjectName(QStringLiteral("showBackup"));
    connect(m_showBackup, &QPushButton::clicked, this, [this] {
        if (m_backup) {
            RuntimeActions::revealInFileManager(m_state, *m_backup);
        }
    });
    layout->addWidget(m_showBackup);
    m_cancelOperation = new QPushButton(QStringLiteral("Cancel Operation"), row);
    m_cancelOperation->setObjectName(QStringLiteral("cancelOperation"));
    connect(m_cancelOperation, &QPushButton::clicked, this, [this] {
        if (m_operation) {
            m_operation->cancel();
        }
    });
    layout->addWidget(m_cancelOperation);
    layout->addStretch(1);
    m_done = new QPushButton(QStringLiteral("Done"), row);
    m_done->setObjectName(QStringLiteral("doneButton"));
    m_done->setAutoDefault(false);
    connect(m_done, &QPushButton::clicked, this, &PHPSettingsSheet::reject);
    m_lock->addControls({m_reload, m_done});
    layout->addWidget(m_done);
    m_save = new QPushButton(QStringLiteral("Save"), row);
    m_save->setObjectName(QStringLiteral("saveSettings"));
    m_save->setDefault(true);
    connect(m_save, &QPushButton::clicked, this, &PHPSettingsSheet::startSave);
    layout->addWidget(m_save);
    return row;
}

bool PHPSettingsSheet::isBusy() const
{
    return isWorking() || m_changes->isOperationInProgress();
}

bool PHPSettingsSheet::isWorking() const
{
    return m_isLoading || m_isSaving || m_extensions->isBusy() || m_operation.has_value();
}

std::map<InspectorPHPSetting, QString> PHPSettingsSheet::changes() const
{
    std::map<InspectorPHPSetting, QString> custom;
    for (const InspectorPHPSetting setting : m_overrides) {
        if (const auto value = m_values.find(setting); value != m_values.end()) {
            custom.emplace(setting, value->second);
        }
    }
    return custom;
}

bool PHPSettingsSheet::hasChanges() const
{
    if (!m_snapshot) {
        return false;
    }
    return InspectorPHPSettings::globalValues(QString::fromUtf8(m_snapshot->data)) != changes();
}

std::optional<QString> PHPSettingsSheet::validationError() const
{
    for (const auto &[setting, value] : changes()) {
        try {
            InspectorPHPSettings::normalized(value, setting);
        } catch (const KIVError &error) {
            return error.message();
        }
    }
    return std::nullopt;
}

std::optional<QString> PHPSettingsSheet::message() const
{
    const std::optional<QString> invalid = validationError();
    return invalid ? invalid : m_error;
}

void PHPSettingsSheet::setBackup(std::optional<QString> backup)
{
    m_backup = std::move(backup);
    updateState();
}

void PHPSettingsSheet::chooseSource(InspectorPHPSetting setting, bool custom)
{
    if (custom) {
        m_overrides.insert(setting);
    } else {
        m_overrides.erase(setting);
    }
    m_backup.reset();
    showValues();
    updateState();
}

void PHPSettingsSheet::showValues()
{
    for (auto &[setting, row] : m_rows) {
        const bool custom = m_overrides.count(setting) > 0;
        row.source->setCurrentIndex(custom ? 1 : 0);
        QString shown;
        if (custom) {
            shown = m_values.count(setting) ? m_values.at(setting) : QString();
        } else if (m_globalValues.count(setting)) {
            shown = m_globalValues.at(setting);
        } else if (m_values.count(setting)) {
            shown = m_values.at(setting);
        }
        if (row.field->text() != shown) {
            row.field->setText(shown);
        }
    }
}

void PHPSettingsSheet::updateState()
{
    const bool busy = isBusy();
    // Work elsewhere (a runtime installed from the command line, say) only holds what would start
    // a change beside it; the form and Done stay in the user's hands.
    const bool working = isWorking();
    m_lock->setHeld(working);
    m_busy->setVisible(busy);
    m_settingsStack->setCurrentIndex(m_snapshot ? 1 : 0);
    m_settingsPlaceholder->setText(m_isLoading
                                       ? QStringLiteral("Loading configuration…")
                                       : QStringLiteral("The PHP configuration could not be loaded."));
    for (auto &[setting, row] : m_rows) {
        row.source->setEnabled(!working);
        row.field->setEnabled(!working && m_overrides.count(setting) > 0);
    }
    if (m_snapshot) {
        m_copyLocation->setValue(m_snapshot->path);
    }
    m_saved->parentWidget()->setVisible(m_backup.has_value());
    const std::optional<QString> shown = message();
    m_messageArea->setVisible(shown.has_value());
    m_message->setText(shown.value_or(QString()));
    m_showBackup->setVisible(m_backup.has_value());
    m_cancelOperation->setVisible(m_operation.has_value());
    const bool onSettings = m_tabs->currentIndex() == 0;
    m_save->setVisible(onSettings);
    m_save->setEnabled(m_snapshot && !busy && hasChanges() && !validationError());
    m_extensionsTab->refresh(busy, m_operation.has_value());
}

void PHPSettingsSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    m_loadCancel.cancel();
    m_loadCancel = CancellationToken();
    m_runner->launch(this, reload(m_loadCancel));
}

QCoro::Task<> PHPSettingsSheet::reload(CancellationToken cancel)
{
    QPointer<PHPSettingsSheet> self(this);
    m_isLoading = true;
    updateState();
    const std::shared_ptr<PHPExtensionManager> extensions = m_extensions;
    const RuntimeInstallation installation = m_installation;
    const DataRoot root = m_runtimes->root();
    const PrebuiltPHPDownload::Configuration packages = m_runtimes->downloadSources().php;
    std::exception_ptr failure;
    InspectorPHPSettingsSnapshot version;
    InspectorPHPSettingsSnapshot global;
    try {
        version =
            co_await InspectorPHPSettings::read(installation.executablePath, root, packages, true, cancel);
        global =
            co_await InspectorPHPSettings::read(installation.executablePath, root, packages, false, cancel);
        co_await extensions->refresh(installation, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    m_isLoading = false;
    if (failure) {
        if (!cancel.isCancelled()) {
            m_error = sentence(failure);
        }
    } else if (!cancel.isCancelled()) {
        m_snapshot = version;
        m_values = version.values;
        m_overrides.clear();
        for (const auto &[setting, value] :
             InspectorPHPSettings::globalValues(QString::fromUtf8(version.data))) {
            m_overrides.insert(setting);
        }
        m_globalValues = global.values;
        m_error.reset();
        showValues();
    }
    updateState();
}

void PHPSettingsSheet::startSave()
{
    if (!m_snapshot || isBusy()) {
        return;
    }
    m_operation = CancellationToken();
    m_runner->launch(this, save(*m_operation));
}

QCoro::Task<> PHPSettingsSheet::save(CancellationToken cancel)
{
    QPointer<PHPSettingsSheet> self(this);
    m_isSaving = true;
    updateState();
    std::set<InspectorPHPSetting> inherited;
    for (const InspectorPHPSetting setting : allInspectorPHPSettings()) {
        if (!m_overrides.count(setting)) {
            inherited.insert(setting);
        }
    }
    const InspectorPHPSettingsSnapshot snapshot = *m_snapshot;
    const InspectorPHPSettings::Values values = changes();
    const RunStep write = [self, snapshot, values, inherited](CancellationToken) {
        return writeVersionSettings(self, snapshot, values, inherited);
    };
    std::exception_ptr failure;
    try {
        co_await m_changes->reconfigurePHPRuntime(m_installation, write, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (!failure) {
        co_await reload(CancellationToken());
        if (!self) {
            co_return;
        }
    } else if (!cancel.isCancelled() && errorReply(failure).kind != ErrorKind::cancelled) {
        m_error = sentence(failure);
    }
    m_isSaving = false;
    m_operation.reset();
    updateState();
}

void PHPSettingsSheet::perform(RunStep work)
{
    if (isBusy()) {
        return;
    }
    m_operation = CancellationToken();
    m_runner->launch(this, runOperation(std::move(work), *m_operation));
}

QCoro::Task<> PHPSettingsSheet::runOperation(RunStep work, CancellationToken cancel)
{
    QPointer<PHPSettingsSheet> self(this);
    updateState();
    const std::shared_ptr<PHPExtensionManager> extensions = m_extensions;
    const RuntimeInstallation installation = m_installation;
    std::exception_ptr failure;
    try {
        co_await m_changes->reconfigurePHPRuntime(installation, std::move(work), cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        if (!failure) {
            m_error.reset();
        } else if (!cancel.isCancelled() && errorReply(failure).kind != ErrorKind::cancelled) {
            m_error = sentence(failure);
        }
    }
    // Reloaded whatever happened, and not cancelled with the change.
    co_await refreshQuietly(extensions, installation);
    if (!self) {
        co_return;
    }
    m_operation.reset();
    updateState();
}

} // namespace kiv
