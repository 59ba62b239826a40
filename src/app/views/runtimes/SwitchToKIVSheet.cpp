#include "app/views/runtimes/SwitchToKIVSheet.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>

#include "app/model/AppRuntimeChanges.h"
#include "app/support/TextStyles.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

constexpr int sheetWidth = 420;
constexpr int sheetInset = 24;

QLabel *wrapped(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

} // namespace

SwitchToKIVSheet::SwitchToKIVSheet(AppRuntimeChanges *changes, const RuntimeInstallation &external,
                                   const RuntimeSources::TransitionTarget &target, QWidget *parent)
    : QDialog(parent)
    , m_changes(changes)
{
    setObjectName(QStringLiteral("switchToKIVSheet"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(sheetWidth);
    const bool download = std::holds_alternative<RuntimeRelease>(target);
    const QString version = std::visit([](const auto &chosen) { return chosen.version; }, target);
    const RuntimeFamily family = external.family;
    const QString headline = QStringLiteral("Switch to KIV %1 %2?").arg(title(family), version);
    setWindowTitle(headline);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(sheetInset, sheetInset, sheetInset, sheetInset);
    layout->setSpacing(16);
    auto *heading = wrapped(headline, this);
    heading->setObjectName(QStringLiteral("switchHeadline"));
    heading->setFont(TextStyles::headline(heading->font()));
    layout->addWidget(heading);
    layout->addWidget(wrapped(download
                                  ? QStringLiteral("KIV will download this compatible version and make it "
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
    auto *pinsText = wrapped(pins, this);
    pinsText->setObjectName(QStringLiteral("switchPins"));
    TextStyles::makeSecondary(pinsText);
    layout->addWidget(pinsText);
    if (family == RuntimeFamily::php && isPrereleaseVersion(family, version)) {
        auto *preview =
            wrapped(QStringLiteral("This is a PHP preview release intended for compatibility testing, "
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
    connect(&changes->runtimes(), &RuntimeManager::changed, this, &SwitchToKIVSheet::updateConfirm);
    connect(&changes->downloads(), &RuntimeInstallQueue::changed, this, &SwitchToKIVSheet::updateConfirm);
    connect(&changes->siteWorkflow(), &RuntimeSiteWorkflow::busyChanged, this,
            &SwitchToKIVSheet::updateConfirm);
    connect(changes, &AppRuntimeChanges::changed, this, &SwitchToKIVSheet::updateConfirm);
    updateConfirm();
}

void SwitchToKIVSheet::updateConfirm()
{
    m_confirm->setEnabled(!m_changes->isOperationInProgress() && m_changes->canQueueDownloads());
}

} // namespace kiv
