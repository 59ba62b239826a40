#include "app/views/settings/TerminalSetupSheet.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/support/HomeRelativePath.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ErrorReply.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

TerminalSetupSheet::TerminalSetupSheet(Ref<RuntimeManager> runtimes, QWidget *parent)
    : QDialog(parent)
    , m_runtimes(runtimes)
{
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("terminalSetupSheet"),
                                            .title = QStringLiteral("Use KIV in Terminal"),
                                            .width = Spacing::terminalSheetWidth,
                                            .inset = Spacing::terminalSheetInset,
                                            .spacing = Spacing::terminalSheetSpacing})
                              .column;
    auto *intro =
        secondaryText(QStringLiteral("PHP, Node.js, Bun, and developer tools follow each project's selected "
                                     "versions, even when KIV is closed."),
                      this);
    layout->addWidget(intro);

    auto *picker = new QHBoxLayout;
    picker->setSpacing(0);
    m_shells = new QButtonGroup(this);
    m_shells->setExclusive(true);
    const KIVShell preselected = KIVShells::loginShell();
    for (const KIVShell shell : KIVShells::allCases) {
        auto *button = new QToolButton(this);
        button->setText(KIVShells::rawValue(shell));
        button->setObjectName(QStringLiteral("shell-") + KIVShells::rawValue(shell));
        button->setAccessibleName(QStringLiteral("Shell ") + KIVShells::rawValue(shell));
        button->setCheckable(true);
        button->setChecked(shell == preselected);
        m_shells->addButton(button, static_cast<int>(shell));
        picker->addWidget(button);
    }
    picker->addStretch(1);
    connect(m_shells, &QButtonGroup::idClicked, this, [this] { reload(); });
    layout->addLayout(picker);

    m_reviewBlock = new QWidget(this);
    auto *reviewLayout = new QVBoxLayout(m_reviewBlock);
    reviewLayout->setContentsMargins(0, 0, 0, 0);
    reviewLayout->setSpacing(Spacing::terminalSheetSpacing);
    m_file = secondaryLine(QString(), m_reviewBlock);
    m_file->setObjectName(QStringLiteral("terminalFile"));
    reviewLayout->addWidget(m_file);
    m_preview = new QPlainTextEdit(m_reviewBlock);
    m_preview->setObjectName(QStringLiteral("terminalPreview"));
    m_preview->setAccessibleName(QStringLiteral("Shell configuration changes"));
    m_preview->setReadOnly(true);
    m_preview->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(TextStyles::caption(font()).pointSizeF());
    m_preview->setFont(mono);
    m_preview->setFixedHeight(Spacing::terminalPreviewHeight);
    reviewLayout->addWidget(m_preview);
    m_conflicts = secondaryLine(QString(), m_reviewBlock, false);
    m_conflicts->setObjectName(QStringLiteral("terminalConflicts"));
    reviewLayout->addWidget(symbolLine(QStringLiteral("info.circle"), m_conflicts, m_reviewBlock));
    m_status = secondaryText(QString(), m_reviewBlock, true);
    m_status->setObjectName(QStringLiteral("terminalStatus"));
    reviewLayout->addWidget(m_status);
    layout->addWidget(m_reviewBlock);

    m_ready = plainLabel(QStringLiteral("Ready. Open a new terminal window to use KIV."), this);
    m_ready->setObjectName(QStringLiteral("terminalReady"));
    layout->addWidget(symbolLine(QStringLiteral("checkmark.circle.fill"), m_ready, this));
    m_errorText = plainLabel(this);
    m_errorText->setObjectName(QStringLiteral("terminalError"));
    m_errorText->setWordWrap(true);
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    TextStyles::makeTone(m_errorText, TextStyles::Tone::danger);
    layout->addWidget(m_errorText);

    auto *buttons = new QHBoxLayout;
    m_remove = new QPushButton(QStringLiteral("Remove Setup"), this);
    m_remove->setObjectName(QStringLiteral("terminalRemove"));
    m_remove->setAutoDefault(false);
    connect(m_remove, &QPushButton::clicked, this, &TerminalSetupSheet::remove);
    buttons->addWidget(m_remove);
    buttons->addStretch(1);
    m_close = new QPushButton(this);
    m_close->setObjectName(QStringLiteral("terminalClose"));
    m_close->setAutoDefault(false);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_close);
    m_primary = new QPushButton(this);
    m_primary->setObjectName(QStringLiteral("terminalApply"));
    m_primary->setDefault(true);
    connect(m_primary, &QPushButton::clicked, this, &TerminalSetupSheet::setUp);
    buttons->addWidget(m_primary);
    layout->addLayout(buttons);
    reload();
}

KIVShell TerminalSetupSheet::shell() const
{
    return static_cast<KIVShell>(m_shells->checkedId());
}

QString TerminalSetupSheet::root() const
{
    return m_runtimes->root().path();
}

void TerminalSetupSheet::reload()
{
    m_error.reset();
    m_finished = false;
    try {
        m_review =
            TerminalIntegration::review(shell(), QDir::homePath(), root(), false, currentEnvironment());
    } catch (...) {
        m_review.reset();
        m_error = errorReply(std::current_exception()).sentence;
    }
    showState();
}

void TerminalSetupSheet::setUp()
{
    if (!m_review) {
        return;
    }
    try {
        TerminalIntegration::apply(*m_review, root());
    } catch (...) {
        // The review stays as it was, so the user sees what would have been written.
        m_error = errorReply(std::current_exception()).sentence;
        showState();
        return;
    }
    reload();
    m_finished = true;
    showState();
}

void TerminalSetupSheet::remove()
{
    try {
        const TerminalIntegrationReview removal =
            TerminalIntegration::review(shell(), QDir::homePath(), root(), true, currentEnvironment());
        TerminalIntegration::apply(removal, root());
    } catch (...) {
        m_error = errorReply(std::current_exception()).sentence;
        showState();
        return;
    }
    reload();
}

void TerminalSetupSheet::showState()
{
    m_reviewBlock->setVisible(m_review.has_value());
    const bool installed = m_review && m_review->alreadyInstalled;
    const bool needsUpdate = m_review && m_review->needsUpdate;
    const bool isSetUp = installed && !needsUpdate;
    if (m_review) {
        m_file->setText(abbreviatedHome(m_review->file));
        m_preview->setPlainText(
            TerminalIntegration::block(shell(), m_review->root, m_review->home, m_review->environment));
        m_conflicts->parentWidget()->setVisible(!m_review->conflicts.isEmpty());
        m_conflicts->setText(
            QStringLiteral("Also configured: ") + m_review->conflicts.join(QStringLiteral(", ")) +
            QStringLiteral(". KIV is added last so its commands take priority in new terminals."));
        m_status->setText(
            needsUpdate ? QStringLiteral("Update this section to use KIV’s Terminal paths. Your current "
                                         "configuration is backed up first.")
            : installed ? QStringLiteral("KIV is already set up for this shell.")
                        : QStringLiteral("A backup of your existing configuration is saved before this "
                                         "section is added."));
    }
    m_ready->parentWidget()->setVisible(m_finished);
    m_errorText->setVisible(m_error.has_value());
    m_errorText->setText(m_error.value_or(QString()));
    m_remove->setVisible(installed);
    m_close->setText(m_finished || isSetUp ? QStringLiteral("Done") : QStringLiteral("Cancel"));
    m_primary->setText(needsUpdate ? QStringLiteral("Update Terminal Setup")
                                   : QStringLiteral("Set Up Terminal"));
    m_primary->setVisible(!isSetUp);
    m_primary->setEnabled(m_review.has_value());
    m_primary->setDefault(!isSetUp);
}

} // namespace kiv
