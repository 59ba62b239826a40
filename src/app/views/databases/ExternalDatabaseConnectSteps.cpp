// The wizard's footer and the sequence of its steps: which action each footer button starts on
// each step, and where the wizard goes next.
#include "app/views/databases/ExternalDatabaseConnectView.h"

#include <QBoxLayout>
#include <QPushButton>

#include "app/model/OperationRunner.h"
#include "app/support/RunLine.h"
#include "app/views/databases/DatabaseViewParts.h"
#include "app/views/databases/ExternalDatabaseBatchStep.h"
#include "app/views/databases/ExternalDatabaseCredentialsStep.h"
#include "app/views/databases/ExternalDatabaseDiscoveryStep.h"
#include "app/views/databases/ExternalDatabaseHandoffStep.h"
#include "app/views/databases/ExternalDatabaseManagementStep.h"
#include "app/views/databases/ExternalDatabaseServerRead.h"

namespace kiv {

using namespace DatabaseViewParts;

void ExternalDatabaseConnectView::formChanged()
{
    invalidate();
    follow();
}

// The footer.

void ExternalDatabaseConnectView::makeFooter(QVBoxLayout *layout)
{
    auto *footer = new QHBoxLayout;
    m_leading = button(QStringLiteral("wizardLeading"), QString(), this);
    m_footerProgress = new RunLine(this);
    m_footerProgress->setObjectName(QStringLiteral("wizardProgress"));
    m_footerProgress->setShowsOutcome(false); // the wizard's error line says the failure
    m_cancel = button(QStringLiteral("wizardCancel"), QStringLiteral("Cancel"), this);
    m_main = button(QStringLiteral("wizardMain"), QString(), this);
    footer->addWidget(m_leading);
    footer->addWidget(m_footerProgress, 1);
    footer->addStretch(0);
    footer->addWidget(m_cancel);
    footer->addWidget(m_main);
    layout->addLayout(footer);
    connect(m_leading, &QPushButton::clicked, this, &ExternalDatabaseConnectView::leadingAction);
    connect(m_cancel, &QPushButton::clicked, this, &ExternalDatabaseConnectView::cancelAction);
    connect(m_main, &QPushButton::clicked, this, &ExternalDatabaseConnectView::mainAction);
}

void ExternalDatabaseConnectView::renderFooter()
{
    QString leading;
    bool leadingEnabled = true;
    if (m_choosing) {
        leading = QStringLiteral("Enter Manually…");
    } else if (m_selectingManagement) {
        leading = QStringLiteral("Back");
    } else if (m_showingHandoff) {
        leading = QStringLiteral("Back");
        leadingEnabled = !m_operation.isRunning();
    } else if (!m_reviewingBatch && !editing() && !m_operation.isRunning()) {
        leading = m_replacingImportID  ? QStringLiteral("Back to Review")
                  : m_queue.size() > 1 ? QStringLiteral("Skip This Server")
                                       : QStringLiteral("Back");
    }
    m_leading->setVisible(!leading.isEmpty());
    m_leading->setText(leading);
    m_leading->setEnabled(leadingEnabled);

    // The footer says what the step's run does; the review shows its imports in its own rows. A
    // save, which is no run, waits on the line of the source it was read from.
    const std::shared_ptr<Run> shown = m_reviewingBatch   ? nullptr
                                       : m_showingHandoff ? m_handoff->lastCheck()
                                                          : m_read->running();
    if (m_footerProgress->run() != shown) {
        m_footerProgress->follow(shown);
    }
    m_footerProgress->setWaitingText(
        m_operation.isRunning() && !m_reviewingBatch ? QStringLiteral("Preparing source…") : QString());

    const bool doneInCancelSlot = m_reviewingBatch && m_batch->hasRun() && !m_operation.isRunning();
    m_cancel->setText(doneInCancelSlot ? QStringLiteral("Done")
                      : !m_operation.isRunning() && m_choosing && m_inputs.offeredCandidates
                          ? QStringLiteral("Not Now")
                          : QStringLiteral("Cancel"));
    QString main;
    bool mainEnabled = true;
    // Return never starts work on its own: checking, snapshotting or importing servers of
    // another tool waits for a click.
    bool startsWork = false;
    if (m_choosing) {
        const std::size_t selected = m_discovery->selectedCount();
        main = selected < 2 ? QStringLiteral("Continue")
                            : QStringLiteral("Continue with ") + QString::number(selected) +
                                  QStringLiteral(" Servers");
        mainEnabled = selected > 0;
    } else if (m_selectingManagement) {
        main = QStringLiteral("Continue");
    } else if (m_showingHandoff) {
        main = m_handoff->isCompatible() ? QStringLiteral("Done, Continue") : QStringLiteral("Check Again");
        mainEnabled = !m_operation.isRunning();
        startsWork = true;
    } else if (!m_reviewingBatch && editing() && m_read->probe()) {
        main = QStringLiteral("Save Connection");
    } else if (!m_reviewingBatch) {
        main = editing()                      ? QStringLiteral("Test Connection")
               : m_management->managesInKIV() ? QStringLiteral("Choose Databases…")
                                              : QStringLiteral("Save Connection");
        mainEnabled = !m_operation.isRunning();
        startsWork = !editing() && m_management->managesInKIV();
    } else if (m_management->managesInKIV() && m_batch->canImport()) {
        main = m_batch->hasRun() ? QStringLiteral("Retry Unfinished")
               : m_batch->importCount() == 1
                   ? QStringLiteral("Import Server")
                   : QStringLiteral("Import ") + QString::number(m_batch->importCount()) +
                         QStringLiteral(" Servers");
        mainEnabled = !m_operation.isRunning() && m_writersPaused;
        startsWork = true;
    } else if (!m_batch->hasRun()) {
        main = QStringLiteral("Done");
    }
    m_main->setVisible(!main.isEmpty());
    m_main->setText(main);
    m_main->setEnabled(mainEnabled);
    // Return goes to the main button, or to "Done" when it is the only way on.
    const bool doneIsDefault = doneInCancelSlot && !m_batch->canImport();
    m_main->setDefault(!main.isEmpty() && !doneIsDefault && !startsWork);
    m_main->setAutoDefault(!startsWork);
    m_cancel->setDefault(doneIsDefault);
}

void ExternalDatabaseConnectView::leadingAction()
{
    if (m_choosing) {
        m_queue.clear();
        m_selectingManagement = true;
        m_choosing = false;
        m_error.reset();
    } else if (m_selectingManagement) {
        m_choosing = true;
        m_selectingManagement = false;
    } else if (m_showingHandoff) {
        if (m_operation.isRunning()) {
            return;
        }
        m_showingHandoff = false;
        m_selectingManagement = true;
    } else if (!m_reviewingBatch && !editing() && !m_operation.isRunning()) {
        if (m_replacingImportID) {
            m_read->releaseSource();
            m_replacingImportID.reset();
            m_reviewingBatch = true;
        } else if (m_queue.size() > 1) {
            m_batch->addSkipped(m_credentials->connection().name);
            m_read->releaseSource();
            advance();
            return;
        } else {
            m_selectingManagement = true;
            invalidate();
        }
    }
    follow();
}

void ExternalDatabaseConnectView::cancelAction()
{
    if (m_reviewingBatch && m_batch->hasRun() && !m_operation.isRunning()) {
        finish();
        return;
    }
    if (m_operation.isRunning()) {
        m_operation.cancel();
        return;
    }
    QDialog::reject();
}

void ExternalDatabaseConnectView::mainAction()
{
    if (!m_main->isVisible() || !m_main->isEnabled()) {
        return;
    }
    if (m_choosing) {
        m_queue = m_discovery->selectedServers();
        m_queueIndex = 0;
        if (m_queue.empty()) {
            return;
        }
        load(m_queue.front());
        m_choosing = false;
        m_selectingManagement = true;
    } else if (m_selectingManagement) {
        m_selectingManagement = false;
        m_showingHandoff = m_management->managesInKIV();
        if (m_management->managesInKIV()) {
            m_handoff->resetCompatibility();
            checkHandoff(false);
        }
    } else if (m_showingHandoff) {
        checkHandoff(m_handoff->isCompatible());
    } else if (!m_reviewingBatch && editing() && m_read->probe()) {
        m_context.runner->launch(this, runSave(m_operation.begin()));
        follow();
        return;
    } else if (!m_reviewingBatch) {
        test();
    } else if (m_management->managesInKIV() && m_batch->canImport()) {
        runImports();
    } else if (!m_batch->hasRun()) {
        finish();
        return;
    }
    follow();
}

} // namespace kiv
