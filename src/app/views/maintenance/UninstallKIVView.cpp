#include "app/views/maintenance/UninstallKIVView.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "app/model/AppUninstaller.h"
#include "app/model/OperationRunner.h"
#include "app/model/UninstallReview.h"
#include "app/support/BusyLine.h"
#include "app/support/BusySheetLock.h"
#include "app/support/HomeRelativePath.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/foundation/ErrorReply.h"

namespace kiv {

UninstallKIVView::UninstallKIVView(AppUninstaller &uninstaller, QWidget *parent)
    : QDialog(parent)
    , m_uninstaller(uninstaller)
{
    m_lock = new BusySheetLock(this);
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("uninstallSheet"),
                                            .title = QStringLiteral("Uninstall KIV"),
                                            .width = Spacing::uninstallSheetWidth,
                                            .inset = Spacing::uninstallSheetInset,
                                            .spacing = Spacing::uninstallSheetSpacing})
                              .column;
    layout->addWidget(
        wrappedText(QStringLiteral("KIV will stop its processes, restore the previous local-domain "
                                   "resolver, remove its login item and terminal setup, and move "
                                   "the app to Trash."),
                    this));
    QLabel *kept =
        wrappedText(QStringLiteral("Your project folders stay where they are. KIV's database data, "
                                   "runtimes and settings are kept unless you select the option below."),
                    this);
    TextStyles::makeSecondary(kept);
    layout->addWidget(kept);

    m_removeData = new QCheckBox(QStringLiteral("Also move KIV's data and settings to Trash"), this);
    m_removeData->setObjectName(QStringLiteral("uninstallRemoveData"));
    m_removeData->setAccessibleName(m_removeData->text());
    connect(m_removeData, &QCheckBox::toggled, this, &UninstallKIVView::showReview);
    layout->addWidget(m_removeData);

    m_dataWarning = new QWidget(this);
    m_dataWarning->setObjectName(QStringLiteral("uninstallDataWarning"));
    auto *warningRow = new QHBoxLayout(m_dataWarning);
    warningRow->setContentsMargins(0, 0, 0, 0);
    auto *warningIcon = plainLabel(m_dataWarning);
    showSymbol(warningIcon, QStringLiteral("exclamationmark.triangle"), Spacing::smallSymbolSize);
    warningRow->addWidget(warningIcon, 0, Qt::AlignTop);
    QLabel *warning =
        wrappedText(QStringLiteral("Includes all local databases, mail, captures, downloaded runtimes "
                                   "and KIV's local certificate authority. Projects outside KIV's "
                                   "data folder remain untouched."),
                    m_dataWarning);
    warning->setFont(TextStyles::caption(font()));
    TextStyles::makeSecondary(warning);
    warningRow->addWidget(warning, 1);
    layout->addWidget(m_dataWarning);

    m_review = wrappedText(QString(), this);
    m_review->setObjectName(QStringLiteral("uninstallReview"));
    m_review->setAccessibleName(QStringLiteral("What uninstalling removes"));
    m_review->setFont(TextStyles::caption(font()));
    m_review->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_review->setTextFormat(Qt::PlainText);
    layout->addWidget(m_review);

    m_errorText = wrappedText(QString(), this);
    m_errorText->setObjectName(QStringLiteral("uninstallError"));
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    TextStyles::makeTone(m_errorText, TextStyles::Tone::danger);
    layout->addWidget(m_errorText);

    auto *buttons = new QHBoxLayout;
    m_progress = new BusyLine(this);
    m_progress->setObjectName(QStringLiteral("uninstallProgress"));
    buttons->addWidget(m_progress, 1);
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("uninstallCancel"));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &UninstallKIVView::reject);
    buttons->addWidget(m_cancel);
    m_uninstall = new QPushButton(QStringLiteral("Uninstall KIV"), this);
    m_uninstall->setObjectName(QStringLiteral("uninstallConfirm"));
    m_uninstall->setAutoDefault(false);
    // The lock disables the button for as long as an uninstall runs, so a press starts one.
    connect(m_uninstall, &QPushButton::clicked, this,
            [this] { m_uninstaller->runner().launch(this, uninstall()); });
    buttons->addWidget(m_uninstall);
    m_lock->addControls({m_cancel, m_uninstall, m_removeData});
    layout->addLayout(buttons);
    showReview();
    showState();
}

void UninstallKIVView::showReview()
{
    m_dataWarning->setVisible(m_removeData->isChecked());
    QStringList lines;
    m_refusal.reset();
    try {
        const UninstallReview review = m_uninstaller->review(m_removeData->isChecked());
        lines.append(QStringLiteral("What uninstalling removes:"));
        if (review.removesHelper) {
            lines.append(QStringLiteral("•  KIV’s local-domain helper and its resolver"));
        }
        if (review.loginItem) {
            lines.append(QStringLiteral("•  The login item ") + abbreviatedHome(*review.loginItem));
        }
        for (const TerminalIntegrationReview &shellFile : review.shellFiles) {
            lines.append(QStringLiteral("•  KIV’s PATH setup in ") + abbreviatedHome(shellFile.file));
        }
        if (review.removesTrust) {
            lines.append(QStringLiteral("•  Your trust in KIV’s local certificate authority"));
        }
        for (const QString &item : review.trashItems()) {
            lines.append(QStringLiteral("•  Move to Trash: ") + abbreviatedHome(item));
        }
        if (review.preferences) {
            lines.append(QStringLiteral("•  KIV’s settings in ") + abbreviatedHome(*review.preferences));
        }
        if (const std::optional<QString> &package = review.installation.debianPackage) {
            lines.append(QStringLiteral("The program stays for apt: remove the program with: ") +
                         AppInstallation::removalCommand(*package));
        }
    } catch (...) {
        m_refusal = errorReply(std::current_exception()).sentence;
        lines = {*m_refusal};
    }
    m_review->setText(lines.join(QLatin1Char('\n')));
    // An uninstall the review refuses could only refuse again: no button offers it.
    m_uninstall->setVisible(!m_refusal);
    // The sheet's height follows what it lists.
    adjustSize();
}

void UninstallKIVView::showState()
{
    // A failure the review says already is said once.
    m_errorText->setVisible(m_error.has_value() && m_error != m_refusal);
    m_errorText->setText(m_error.value_or(QString()));
    m_progress->setText(m_lock->isHeld() ? QStringLiteral("Removing KIV…") : QString());
    adjustSize();
}

QCoro::Task<> UninstallKIVView::uninstall()
{
    QPointer<UninstallKIVView> self(this);
    AppUninstaller *uninstaller = m_uninstaller;
    const bool removeData = m_removeData->isChecked();
    m_lock->setHeld(true);
    m_error.reset();
    showState();
    std::optional<QString> failure;
    try {
        co_await uninstaller->uninstall(removeData);
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    // On success the app is quitting; the sheet stays as it is until then.
    if (failure) {
        m_lock->setHeld(false);
        m_error = failure;
        showReview();
        showState();
    }
}

bool UninstallKIVView::isWorking() const
{
    return m_lock->isHeld();
}

} // namespace kiv
