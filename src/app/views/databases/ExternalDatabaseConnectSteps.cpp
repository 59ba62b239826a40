// The wizard's steps and footer: what each shows of the wizard's state and which action each
// control starts.
#include "app/support/SecondaryText.h"
#include "app/support/SymbolLine.h"
#include "app/support/TextLabels.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>

#include "app/model/AppViewState.h"
#include "app/support/BusyLine.h"
#include "app/support/DetailRow.h"
#include "app/support/Spacing.h"
#include "app/views/databases/DatabaseViewParts.h"
#include "app/views/databases/ExternalDatabaseBatchStep.h"
#include "app/views/databases/ExternalDatabaseDiscoveryStep.h"
#include "app/views/databases/ExternalDatabaseHandoffStep.h"
#include "app/views/databases/ExternalDatabaseManagementStep.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/externaldb/copy/ExternalDatabaseImportBatch.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

using namespace DatabaseViewParts;

namespace {

const QString middleDot = QStringLiteral(" · ");

QScrollArea *scrolling(QWidget *content)
{
    auto *area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(content);
    return area;
}

} // namespace

QWidget *ExternalDatabaseConnectView::makeCredentials()
{
    m_credentialsForm = new QWidget;
    auto *column = new QVBoxLayout(m_credentialsForm);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::rowStep);
    // One form for the connection and its server, so both share one label column.
    m_serverForm = new QFormLayout;
    m_name = new QLineEdit(m_credentialsForm);
    m_name->setObjectName(QStringLiteral("connectionName"));
    m_name->setAccessibleName(QStringLiteral("Name"));
    m_serverForm->addRow(QStringLiteral("Name"), m_name);
    m_kind = new QComboBox(m_credentialsForm);
    m_kind->setObjectName(QStringLiteral("connectionKind"));
    m_kind->setAccessibleName(QStringLiteral("Database"));
    for (const ServiceKind kind : {ServiceKind::mysql, ServiceKind::mariaDB, ServiceKind::postgresql}) {
        m_kind->addItem(title(kind), static_cast<int>(kind));
    }
    m_serverForm->addRow(QStringLiteral("Database"), m_kind);
    m_owner = wrappedText(QString(), m_credentialsForm);
    m_owner->setObjectName(QStringLiteral("connectionOwner"));
    m_serverForm->addRow(QStringLiteral("Source"), m_owner);
    m_serverForm->addRow(headlineText(QStringLiteral("Existing Server"), m_credentialsForm));
    m_connectionType = new QComboBox(m_credentialsForm);
    m_connectionType->setObjectName(QStringLiteral("connectionType"));
    m_connectionType->setAccessibleName(QStringLiteral("Connection"));
    m_connectionType->addItems({QStringLiteral("Local Port"), QStringLiteral("Unix Socket")});
    m_serverForm->addRow(QStringLiteral("Connection"), m_connectionType);
    m_socketField = new QLineEdit(m_credentialsForm);
    m_socketField->setObjectName(QStringLiteral("connectionSocket"));
    m_serverForm->addRow(QStringLiteral("Socket file"), m_socketField);
    m_host = new QLineEdit(m_credentialsForm);
    m_host->setObjectName(QStringLiteral("connectionHost"));
    m_host->setAccessibleName(QStringLiteral("Host"));
    m_serverForm->addRow(QStringLiteral("Host"), m_host);
    m_port = new QSpinBox(m_credentialsForm);
    m_port->setObjectName(QStringLiteral("connectionPort"));
    m_port->setAccessibleName(QStringLiteral("Source port"));
    m_port->setRange(0, 65535);
    m_port->setGroupSeparatorShown(false);
    m_serverForm->addRow(QStringLiteral("Source port"), m_port);
    m_username = new QLineEdit(m_credentialsForm);
    m_username->setObjectName(QStringLiteral("connectionUsername"));
    m_username->setAccessibleName(QStringLiteral("Username"));
    m_serverForm->addRow(QStringLiteral("Username"), m_username);
    m_passwordField = new QLineEdit(m_credentialsForm);
    m_passwordField->setObjectName(QStringLiteral("connectionPassword"));
    m_passwordField->setAccessibleName(QStringLiteral("Password"));
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_serverForm->addRow(QStringLiteral("Password"), m_passwordField);
    m_database = new QLineEdit(m_credentialsForm);
    m_database->setObjectName(QStringLiteral("connectionDatabase"));
    m_database->setAccessibleName(QStringLiteral("Connect through database"));
    m_serverForm->addRow(QStringLiteral("Connect through database"), m_database);
    // The original's keychain is the desktop's keyring here.
    m_rememberBox = new QCheckBox(QStringLiteral("Remember password in the keyring"), m_credentialsForm);
    m_rememberBox->setObjectName(QStringLiteral("rememberPassword"));
    m_serverForm->addRow(QString(), m_rememberBox);
    column->addLayout(m_serverForm);
    m_isolatedNote =
        secondaryText(QStringLiteral("KIV reads an isolated copy of the stopped server, downloads a "
                                     "compatible runtime if needed, and keeps this address for the imported "
                                     "service."),
                      m_credentialsForm, true);
    m_isolatedNote->setObjectName(QStringLiteral("isolatedCopyNote"));
    m_isolatedNote->setContentsMargins(Spacing::nestedIndent, 0, Spacing::nestedIndent, 0);
    column->addWidget(m_isolatedNote);
    m_connected = secondaryText(QString(), m_credentialsForm);
    m_connected->setObjectName(QStringLiteral("connectedLabel"));
    m_connected->setContentsMargins(Spacing::nestedIndent, 0, Spacing::nestedIndent, 0);
    column->addWidget(m_connected);
    column->addStretch(1);

    const auto edited = [this](auto apply) {
        return [this, apply](auto value) {
            if (m_filling) {
                return;
            }
            apply(value);
            formChanged();
        };
    };
    connect(m_name, &QLineEdit::textEdited, this,
            edited([this](const QString &v) { m_connection.name = v; }));
    connect(m_host, &QLineEdit::textEdited, this,
            edited([this](const QString &v) { m_connection.host = v; }));
    connect(m_username, &QLineEdit::textEdited, this,
            edited([this](const QString &v) { m_connection.username = v; }));
    connect(m_passwordField, &QLineEdit::textEdited, this,
            edited([this](const QString &v) { m_password = v; }));
    connect(m_database, &QLineEdit::textEdited, this,
            edited([this](const QString &v) { m_connection.database = v; }));
    connect(m_socketField, &QLineEdit::textEdited, this, edited([this](const QString &v) { m_socket = v; }));
    connect(m_port, &QSpinBox::valueChanged, this, edited([this](int v) { m_connection.port = v; }));
    connect(m_connectionType, &QComboBox::activated, this,
            edited([this](int index) { m_useSocket = index == 1; }));
    connect(m_kind, &QComboBox::activated, this,
            [this](int index) { chooseKind(static_cast<ServiceKind>(m_kind->itemData(index).toInt())); });
    connect(m_rememberBox, &QCheckBox::toggled, this, [this](bool on) { m_remember = on; });
    return scrolling(m_credentialsForm);
}

void ExternalDatabaseConnectView::chooseKind(ServiceKind kind)
{
    m_connection.kind = kind;
    const bool postgres = kind == ServiceKind::postgresql;
    m_connection.port = postgres ? 5432 : 3306;
    m_connection.username = postgres ? currentLoginName() : QStringLiteral("root");
    m_connection.database = postgres ? QStringLiteral("postgres") : QString();
    formChanged();
}

void ExternalDatabaseConnectView::formChanged()
{
    invalidate();
    follow();
}

void ExternalDatabaseConnectView::renderCredentials()
{
    m_filling = true;
    const auto setText = [](QLineEdit *field, const QString &value) {
        if (field->text() != value) {
            field->setText(value);
        }
    };
    setText(m_name, m_connection.name);
    m_kind->setCurrentIndex(m_kind->findData(static_cast<int>(m_connection.kind)));
    m_owner->setText(m_connection.owner);
    m_connectionType->setCurrentIndex(m_useSocket ? 1 : 0);
    setText(m_socketField, m_socket);
    setText(m_host, m_connection.host);
    m_port->setValue(static_cast<int>(m_connection.port));
    setText(m_username, m_connection.username);
    setText(m_passwordField, m_password);
    setText(m_database, m_connection.database);
    m_rememberBox->setChecked(m_remember);
    m_filling = false;

    const bool postgres = m_connection.kind == ServiceKind::postgresql;
    const QString socketTitle = postgres ? QStringLiteral("Socket directory") : QStringLiteral("Socket file");
    if (auto *label = qobject_cast<QLabel *>(m_serverForm->labelForField(m_socketField))) {
        label->setText(socketTitle);
    }
    m_socketField->setAccessibleName(socketTitle);
    m_serverForm->setRowVisible(m_socketField, m_useSocket);
    m_serverForm->setRowVisible(m_host, !m_useSocket);
    m_serverForm->setRowVisible(m_port, !m_useSocket);
    m_serverForm->setRowVisible(m_database, postgres);
    const bool keychain = !m_management->managesInKIV() || editing();
    m_serverForm->setRowVisible(m_rememberBox, keychain);
    m_isolatedNote->setVisible(!keychain);
    m_connected->setVisible(m_probe.has_value());
    if (m_probe) {
        m_connected->setText(QStringLiteral("Connected") + middleDot + m_probe->version + middleDot +
                             databaseCount(m_probe->databases.size()));
    }
    m_credentialsForm->setEnabled(!m_operation.isRunning());
}

// The footer.

void ExternalDatabaseConnectView::makeFooter(QVBoxLayout *layout)
{
    auto *footer = new QHBoxLayout;
    m_leading = button(QStringLiteral("wizardLeading"), QString(), this);
    m_footerProgress = new BusyLine(this);
    m_footerProgress->setObjectName(QStringLiteral("wizardProgress"));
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

    m_footerProgress->setText(!m_operation.isRunning() || m_reviewingBatch ? QString()
                              : m_installingClient ? QStringLiteral("Installing tools…")
                              : m_showingHandoff   ? QStringLiteral("Checking servers…")
                                                   : QStringLiteral("Preparing source…"));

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
    } else if (!m_reviewingBatch && editing() && m_probe) {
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
            releaseCurrentSource();
            m_replacingImportID.reset();
            m_reviewingBatch = true;
        } else if (m_queue.size() > 1) {
            m_batch->addSkipped(m_connection.name);
            releaseCurrentSource();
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
    } else if (!m_reviewingBatch && editing() && m_probe) {
        m_operationID = QUuid::createUuid();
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
