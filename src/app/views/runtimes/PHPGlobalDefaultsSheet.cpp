#include "app/views/runtimes/PHPGlobalDefaultsSheet.h"

#include <QBoxLayout>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "app/model/AppRuntimeChanges.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusySheetLock.h"
#include "app/support/Divider.h"
#include "app/support/MiniProgress.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/php/InspectorPHPSettings.h"
#include "core/php/PHPGlobalDefaults.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

constexpr int fieldWidth = 140;
/// Between a setting's name and its fields, so the fields form a column of their own.
constexpr int columnGap = 30;

QCoro::Task<> writeDefaults(InspectorPHPSettingsSnapshot snapshot, InspectorPHPSettings::Values values)
{
    // Every value is written, also those the file already holds, so the file states all four.
    InspectorPHPSettings::save(snapshot, values, {}, true);
    co_return;
}

} // namespace

PHPGlobalDefaultsSheet::PHPGlobalDefaultsSheet(const RuntimesContext &context, QWidget *parent)
    : QDialog(parent)
    , m_runner(context.runner)
    , m_runtimes(context.runtimes)
    , m_changes(context.changes)
    , m_values(PHPGlobalDefaults::recommended())
{
    m_lock = new BusySheetLock(this);
    setAttribute(Qt::WA_DeleteOnClose);
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("phpDefaultsSheet"),
                                            .title = QStringLiteral("PHP Defaults"),
                                            .width = Spacing::phpDefaultsSheetWidth,
                                            .inset = Spacing::phpDefaultsSheetInset,
                                            .spacing = Spacing::phpDefaultsSheetSpacing})
                              .column;
    m_subtitle = secondaryText({}, this, false);
    m_subtitle->setObjectName(QStringLiteral("defaultsSubtitle"));
    layout->addWidget(m_subtitle);

    m_fields = new QWidget(this);
    auto *grid = new QGridLayout(m_fields);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(columnGap);
    grid->setVerticalSpacing(Spacing::stackSpacing);
    grid->setColumnStretch(0, 1);
    int row = 0;
    for (const InspectorPHPSetting setting : allInspectorPHPSettings()) {
        grid->addWidget(plainLabel(kiv::title(setting), m_fields), row, 0);
        auto *edit = new QLineEdit(m_fields);
        edit->setObjectName(rawValue(setting));
        edit->setAccessibleName(kiv::title(setting));
        edit->setPlaceholderText(placeholder(setting));
        edit->setFixedWidth(fieldWidth);
        connect(edit, &QLineEdit::textEdited, this, [this, setting](const QString &text) {
            m_values[setting] = text;
            updateState();
        });
        grid->addWidget(edit, row, 1);
        m_edits.emplace(setting, edit);
        ++row;
    }
    layout->addWidget(m_fields);
    layout->addWidget(secondaryText(QStringLiteral("Sizes accept K, M or G; memory accepts −1 for unlimited. "
                                                   "Timeout is in seconds; 0 is unlimited."),
                                    this, true));
    layout->addWidget(
        secondaryText(QStringLiteral("Running PHP sites restart automatically when you save."), this, true));
    m_message = plainLabel(this);
    m_message->setObjectName(QStringLiteral("defaultsMessage"));
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    TextStyles::makeTone(m_message, TextStyles::Tone::warning);
    layout->addWidget(m_message);
    auto *divider = new Divider(this);
    layout->addWidget(divider);

    auto *buttons = new QHBoxLayout;
    m_busy = miniProgress(QStringLiteral("Applying defaults"), this);
    buttons->addWidget(m_busy);
    m_applying = secondaryText(QStringLiteral("Applying defaults…"), this, true);
    m_applying->setWordWrap(false);
    buttons->addWidget(m_applying);
    m_reload = new QPushButton(QStringLiteral("Reload Current Defaults"), this);
    m_reload->setObjectName(QStringLiteral("reloadDefaults"));
    m_reload->setAutoDefault(false);
    connect(m_reload, &QPushButton::clicked, this, &PHPGlobalDefaultsSheet::reload);
    buttons->addWidget(m_reload);
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cancelDefaults"));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &PHPGlobalDefaultsSheet::reject);
    m_lock->addControls({m_fields, m_cancel});
    buttons->addWidget(m_cancel);
    m_save = new QPushButton(QStringLiteral("Save Defaults"), this);
    m_save->setObjectName(QStringLiteral("saveDefaults"));
    m_save->setDefault(true);
    connect(m_save, &QPushButton::clicked, this, &PHPGlobalDefaultsSheet::startSave);
    buttons->addWidget(m_save);
    layout->addLayout(buttons);
    updateState();
}

std::map<InspectorPHPSetting, QString> PHPGlobalDefaultsSheet::fileValues() const
{
    return m_snapshot ? InspectorPHPSettings::globalValues(QString::fromUtf8(m_snapshot->data))
                      : std::map<InspectorPHPSetting, QString>{};
}

std::optional<QString> PHPGlobalDefaultsSheet::validationError() const
{
    for (const auto &[setting, value] : m_values) {
        try {
            InspectorPHPSettings::normalized(value, setting);
        } catch (const KIVError &error) {
            return error.message();
        }
    }
    return std::nullopt;
}

std::optional<QString> PHPGlobalDefaultsSheet::message() const
{
    const std::optional<QString> invalid = validationError();
    return invalid ? invalid : m_error;
}

void PHPGlobalDefaultsSheet::reload()
{
    try {
        m_snapshot = PHPGlobalDefaults::load(m_runtimes->root());
        m_values = PHPGlobalDefaults::recommended();
        for (const auto &[setting, value] : fileValues()) {
            m_values[setting] = value;
        }
        m_error.reset();
    } catch (...) {
        m_error = errorReply(std::current_exception()).sentence;
    }
    updateState();
}

void PHPGlobalDefaultsSheet::startSave()
{
    if (!m_snapshot || m_lock->isHeld()) {
        return;
    }
    m_runner->launch(this, save());
}

QCoro::Task<> PHPGlobalDefaultsSheet::save()
{
    QPointer<PHPGlobalDefaultsSheet> self(this);
    m_lock->setHeld(true);
    updateState();
    const InspectorPHPSettingsSnapshot snapshot = *m_snapshot;
    const InspectorPHPSettings::Values values = m_values;
    const RunStep write = [snapshot, values](CancellationToken) { return writeDefaults(snapshot, values); };
    std::exception_ptr failure;
    try {
        // The model records "Updated global PHP defaults" in the activity log on success.
        co_await m_changes->reconfigurePHPDefaults(write);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    m_lock->setHeld(false);
    if (!failure) {
        accept();
        co_return;
    }
    // A file rewritten with the same bytes only has new details: the next save may use them.
    try {
        const InspectorPHPSettingsSnapshot fresh = PHPGlobalDefaults::load(m_runtimes->root());
        if (fresh.path == snapshot.path && fresh.data == snapshot.data) {
            m_snapshot = fresh;
        }
    } catch (...) {
        // The snapshot stays as it was; the save's own failure is what the user reads.
    }
    const ErrorReply reply = errorReply(failure);
    if (reply.kind != ErrorKind::cancelled) {
        m_error = reply.sentence;
    }
    updateState();
}

void PHPGlobalDefaultsSheet::updateState()
{
    const bool recommendedOnly = m_snapshot && fileValues().empty();
    m_subtitle->setText(
        recommendedOnly
            ? QStringLiteral("Recommended defaults. Save to apply them to every PHP version.")
            : QStringLiteral("Apply to every PHP version. A version’s Custom settings take precedence."));
    for (auto &[setting, edit] : m_edits) {
        const QString shown = m_values.count(setting) ? m_values.at(setting) : QString();
        if (edit->text() != shown) {
            edit->setText(shown);
        }
    }
    const std::optional<QString> shown = message();
    m_message->setVisible(shown.has_value());
    m_message->setText(shown.value_or(QString()));
    m_busy->setVisible(m_lock->isHeld());
    m_applying->setVisible(m_lock->isHeld());
    m_reload->setVisible(m_error.has_value() && !m_lock->isHeld());
    m_save->setEnabled(m_snapshot && !m_lock->isHeld() && !validationError() && m_values != fileValues());
}

void PHPGlobalDefaultsSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    reload();
}

bool PHPGlobalDefaultsSheet::isSaving() const
{
    return m_lock->isHeld();
}

} // namespace kiv
