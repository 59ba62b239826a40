#include "app/views/runtimes/SwitchToKIVSheet.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>

#include "app/model/AppRuntimeChanges.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {} // namespace

SwitchToKIVSheet::SwitchToKIVSheet(const RuntimesContext &context, const RuntimeInstallation &external,
                                   const RuntimeSources::TransitionTarget &target, QWidget *parent)
    : QDialog(parent)
    , m_changes(context.changes)
{
    setAttribute(Qt::WA_DeleteOnClose);
    const bool download = std::holds_alternative<RuntimeRelease>(target);
    const QString version = std::visit([](const auto &chosen) { return chosen.version; }, target);
    const RuntimeFamily family = external.family;
    const SheetFrame frame =
        frameSheet(this, {.objectName = QStringLiteral("switchToKIVSheet"),
                          .title = QStringLiteral("Switch to KIV %1 %2?").arg(title(family), version),
                          .width = Spacing::switchToKIVSheetWidth,
                          .inset = Spacing::switchToKIVSheetInset,
                          .spacing = Spacing::switchToKIVSheetSpacing});
    frame.header->setObjectName(QStringLiteral("switchHeadline"));
    QVBoxLayout *layout = frame.column;
    layout->addWidget(
        wrappedText(download ? QStringLiteral("KIV will download this compatible version and make it "
                                              "your default.")
                             : QStringLiteral("This KIV version is already installed. It will become "
                                              "your default."),
                    this));
    QString pins = QStringLiteral("Your ") + external.source +
                   QStringLiteral(" installation and project version pins stay in place. Projects without a "
                                  "version pin use the new default.");
    if (family != RuntimeFamily::bun) {
        pins += QStringLiteral(" Running sites that follow the default may restart briefly.");
    }
    auto *pinsText = secondaryText(pins, this);
    pinsText->setObjectName(QStringLiteral("switchPins"));
    layout->addWidget(pinsText);
    if (family == RuntimeFamily::php && isPrereleaseVersion(family, version)) {
        auto *preview =
            wrappedText(QStringLiteral("This is a PHP preview release intended for compatibility testing, "
                                       "not production."),
                        this);
        preview->setObjectName(QStringLiteral("switchPreview"));
        layout->addWidget(preview);
    }
    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelSwitchSheet"));
    m_confirm =
        buttons->addButton(download ? QStringLiteral("Install and Switch") : QStringLiteral("Switch Default"),
                           QDialogButtonBox::AcceptRole);
    m_confirm->setObjectName(QStringLiteral("confirmSwitch"));
    m_confirm->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        accept();
        Q_EMIT switchRequested();
    });
    layout->addWidget(buttons);
    connect(context.runtimes, &RuntimeManager::changed, this, &SwitchToKIVSheet::updateConfirm);
    connect(context.downloads, &RuntimeInstallQueue::changed, this, &SwitchToKIVSheet::updateConfirm);
    connect(context.siteWorkflow, &RuntimeSiteWorkflow::busyChanged, this, &SwitchToKIVSheet::updateConfirm);
    connect(context.changes, &AppRuntimeChanges::changed, this, &SwitchToKIVSheet::updateConfirm);
    updateConfirm();
}

void SwitchToKIVSheet::updateConfirm()
{
    m_confirm->setEnabled(!m_changes->isOperationInProgress() && m_changes->canQueueDownloads());
}

} // namespace kiv
