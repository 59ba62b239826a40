// The wizard's steps and footer: what each shows of the wizard's state and which action each
// control starts.
#include "app/support/Launch.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>

#include "app/model/AppModel.h"
#include "app/support/BusyLine.h"
#include "app/support/DetailRow.h"
#include "app/support/EmptyPanel.h"
#include "app/support/LayoutRows.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"
#include "app/views/databases/DatabaseViewParts.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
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

QLabel *medium(const QString &content, QWidget *parent)
{
    QLabel *label = text(content, parent);
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

QProgressBar *spinner(QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(48);
    bar->setMaximumHeight(8);
    return bar;
}

/// A status mark: a spinner, or a symbol with a tone.
QWidget *statusMark(bool spinning, const QString &symbolName, std::optional<TextStyles::Tone> tone,
                    QWidget *parent)
{
    if (spinning) {
        QProgressBar *bar = spinner(parent);
        bar->setFixedWidth(18);
        return bar;
    }
    QLabel *mark = symbol(symbolName, parent);
    mark->setFixedWidth(18);
    if (tone) {
        TextStyles::makeTone(mark, *tone);
    }
    return mark;
}

} // namespace

QWidget *ExternalDatabaseConnectView::makeDiscovery()
{
    auto *step = new QWidget;
    auto *column = new QVBoxLayout(step);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto *header = new QHBoxLayout;
    // The original's "On This Mac": the servers of this computer.
    header->addWidget(headline(QStringLiteral("On This Computer"), step));
    m_selectedCount = secondary(QString(), step);
    m_selectedCount->setObjectName(QStringLiteral("selectedServerCount"));
    header->addWidget(m_selectedCount);
    header->addStretch(1);
    m_discoverySpinner = spinner(step);
    header->addWidget(m_discoverySpinner);
    m_selectAll = button(QStringLiteral("selectAllServers"), QStringLiteral("Select All"), step);
    m_selectAll->setFlat(true);
    m_scanAgain = button(QStringLiteral("scanAgain"), QStringLiteral("Scan Again"), step);
    m_scanAgain->setIcon(Symbols::icon(QStringLiteral("arrow.clockwise")));
    header->addWidget(m_selectAll);
    header->addWidget(m_scanAgain);
    column->addLayout(header);
    connect(m_selectAll, &QPushButton::clicked, this, [this] {
        if (m_selected.size() == m_candidates.size()) {
            m_selected.clear();
        } else {
            for (const ExternalDatabaseConnection &candidate : m_candidates) {
                m_selected.insert(candidate.id);
            }
        }
        follow();
    });
    connect(m_scanAgain, &QPushButton::clicked, this, [this] { launchReported(this, discover()); });

    m_candidateArea = new QStackedWidget(step);
    auto *rows = new QWidget;
    m_candidateRows = new QVBoxLayout(rows);
    m_candidateRows->setContentsMargins(8, 4, 8, 4);
    m_candidateRows->setSpacing(0);
    QScrollArea *list = scrolling(rows);
    list->setObjectName(QStringLiteral("candidateList"));
    list->setFrameShape(QFrame::StyledPanel);
    m_candidateArea->addWidget(list);
    auto *empty = new EmptyPanel(QStringLiteral("externaldrive"), QStringLiteral("No servers found"),
                                 QStringLiteral("You can enter a local port or socket manually."), step);
    empty->setObjectName(QStringLiteral("noCandidates"));
    m_noCandidates = empty;
    m_candidateArea->addWidget(empty);
    column->addWidget(m_candidateArea, 1);
    column->addWidget(
        secondary(QStringLiteral("KIV will ask for connection details and database selections for "
                                 "each server before importing."),
                  step));
    return step;
}

void ExternalDatabaseConnectView::renderDiscovery()
{
    m_selectedCount->setText(QString::number(m_selected.size()) + QStringLiteral(" selected"));
    m_discoverySpinner->setVisible(m_discovering);
    const bool all = !m_candidates.empty() && m_selected.size() == m_candidates.size();
    m_selectAll->setText(all ? QStringLiteral("Deselect All") : QStringLiteral("Select All"));
    m_selectAll->setEnabled(!m_candidates.empty() && !m_discovering);
    m_scanAgain->setEnabled(!m_discovering);
    auto *empty = static_cast<EmptyPanel *>(m_noCandidates);
    empty->setTexts(m_discovering ? QStringLiteral("Looking for database servers")
                                  : QStringLiteral("No servers found"),
                    QStringLiteral("You can enter a local port or socket manually."));
    m_candidateArea->setCurrentIndex(m_candidates.empty() ? 1 : 0);
    if (m_renderedCandidates != m_candidateRevision) {
        m_renderedCandidates = m_candidateRevision;
        removeRows(m_candidateRows);
        QWidget *rows = m_candidateRows->parentWidget();
        for (const ExternalDatabaseConnection &candidate : m_candidates) {
            auto *row = new QWidget(rows);
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(0, 4, 0, 4);
            line->setSpacing(10);
            auto *tick = new QCheckBox(row);
            tick->setObjectName(QStringLiteral("database-candidate-") +
                                candidate.id.toString(QUuid::WithoutBraces).toUpper());
            tick->setAccessibleName(candidate.name);
            line->addWidget(tick);
            QLabel *drive = symbol(QStringLiteral("externaldrive"), row);
            TextStyles::makeSecondary(drive);
            line->addWidget(drive);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(3);
            texts->addWidget(medium(candidate.name, row));
            QLabel *caption = secondary(candidate.owner + middleDot + candidate.endpoint(), row);
            caption->setWordWrap(false);
            texts->addWidget(caption);
            line->addLayout(texts, 1);
            m_candidateRows->addWidget(row);
            const QUuid id = candidate.id;
            connect(tick, &QCheckBox::toggled, this, [this, id](bool on) {
                if (on) {
                    m_selected.insert(id);
                } else {
                    m_selected.erase(id);
                }
                follow();
            });
        }
        m_candidateRows->addStretch(1);
    }
    for (QCheckBox *tick : m_candidateRows->parentWidget()->findChildren<QCheckBox *>()) {
        const QString prefix = QStringLiteral("database-candidate-");
        const QUuid id(tick->objectName().mid(prefix.size()));
        const QSignalBlocker blocker(tick);
        tick->setChecked(m_selected.count(id) > 0);
    }
}

QWidget *ExternalDatabaseConnectView::makeManagement()
{
    auto *step = new QWidget;
    auto *column = new QVBoxLayout(step);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(18);
    auto *group = new QButtonGroup(step);
    const auto option = [&](const QString &name, const QString &title, const QString &description) {
        auto *radio = new QRadioButton(title, step);
        radio->setObjectName(name);
        QFont font = radio->font();
        font.setWeight(QFont::Medium);
        radio->setFont(font);
        group->addButton(radio);
        auto *block = new QVBoxLayout;
        block->setSpacing(4);
        block->addWidget(radio);
        QLabel *detail = secondary(description, step, false);
        detail->setContentsMargins(24, 0, 0, 0);
        block->addWidget(detail);
        column->addLayout(block);
        return radio;
    };
    m_importChoice =
        option(QStringLiteral("manageInKIV"), QStringLiteral("Manage in KIV"),
               QStringLiteral("Import databases into KIV’s own services, with automatic startup and "
                              "independent storage."));
    m_keepChoice =
        option(QStringLiteral("keepCurrentServer"), QStringLiteral("Keep Current Server"),
               QStringLiteral("Save connections. Continue starting and stopping these servers through "
                              "their existing apps."));
    connect(m_importChoice, &QRadioButton::toggled, this, [this](bool on) {
        m_manageInKIV = on;
        follow();
    });
    column->addWidget(divider(step));
    m_managementExplanation = secondary(QString(), step, false);
    m_managementExplanation->setObjectName(QStringLiteral("managementExplanation"));
    column->addWidget(m_managementExplanation);
    m_appliesToAll = secondary(QString(), step);
    m_appliesToAll->setObjectName(QStringLiteral("appliesToAll"));
    column->addWidget(m_appliesToAll);
    column->addStretch(1);
    return step;
}

QWidget *ExternalDatabaseConnectView::makeHandoff()
{
    auto *step = new QWidget;
    auto *column = new QVBoxLayout(step);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    m_handoffInstruction = text(QString(), step);
    m_handoffInstruction->setObjectName(QStringLiteral("handoffInstruction"));
    column->addWidget(m_handoffInstruction);
    auto *rows = new QWidget;
    m_handoffRows = new QVBoxLayout(rows);
    m_handoffRows->setContentsMargins(2, 0, 2, 0);
    m_handoffRows->setSpacing(0);
    column->addWidget(scrolling(rows), 1);
    m_handoffHint = secondary(QString(), step);
    column->addWidget(m_handoffHint);
    return step;
}

void ExternalDatabaseConnectView::renderHandoff()
{
    m_handoffInstruction->setText(
        m_handoffCompatible
            ? QStringLiteral(
                  "Pause the applications and jobs using these databases. In Ruru, stop the selected "
                  "database services, then quit Ruru. If a server belongs to another app, stop it there "
                  "too.")
            : QStringLiteral(
                  "KIV checks each data folder and matching database engine. Your existing servers can "
                  "stay running during this check."));
    m_handoffHint->setText(
        m_handoffCompatible
            ? QStringLiteral(
                  "Choose Done, Continue when everything is stopped. KIV refreshes detection and checks "
                  "every server before proceeding. Leave the original servers stopped after the switch.")
            : QStringLiteral("Resolve any installation issues shown above, then choose Check Again."));
    removeRows(m_handoffRows);
    QWidget *rows = m_handoffRows->parentWidget();
    for (const ExternalDatabaseConnection &server : handoffSources()) {
        auto *row = new QWidget(rows);
        row->setObjectName(QStringLiteral("handoff-") + server.id.toString(QUuid::WithoutBraces).toUpper());
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 10, 0, 10);
        line->setSpacing(10);
        const bool checked = m_handoffChecked.count(server.id) > 0;
        const auto error = m_handoffErrors.find(server.id);
        const bool failed = error != m_handoffErrors.end();
        QWidget *mark = m_checkingSourceID == server.id ? statusMark(true, {}, std::nullopt, row)
                        : checked ? statusMark(false, QStringLiteral("checkmark.circle.fill"),
                                               TextStyles::Tone::success, row)
                        : failed  ? statusMark(false, QStringLiteral("exclamationmark.circle.fill"),
                                               TextStyles::Tone::warning, row)
                                  : statusMark(false, QStringLiteral("externaldrive"), std::nullopt, row);
        line->addWidget(mark, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(3);
        texts->addWidget(medium(server.name, row));
        texts->addWidget(secondary(server.owner + middleDot + server.endpoint(), row));
        if (failed) {
            QLabel *message = secondary(error->second, row);
            message->setObjectName(QStringLiteral("handoffError"));
            TextStyles::makeWarning(message);
            texts->addWidget(message);
        }
        line->addLayout(texts, 1);
        line->addSpacing(6);
        if (checked) {
            line->addWidget(secondary(QStringLiteral("Stopped"), row), 0, Qt::AlignTop);
        }
        m_handoffRows->addWidget(row);
        m_handoffRows->addWidget(divider(rows));
    }
    m_handoffRows->addStretch(1);
}

QWidget *ExternalDatabaseConnectView::makeCredentials()
{
    m_credentialsForm = new QWidget;
    auto *column = new QVBoxLayout(m_credentialsForm);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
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
    m_owner = text(QString(), m_credentialsForm);
    m_owner->setObjectName(QStringLiteral("connectionOwner"));
    m_serverForm->addRow(QStringLiteral("Source"), m_owner);
    m_serverForm->addRow(headline(QStringLiteral("Existing Server"), m_credentialsForm));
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
        secondary(QStringLiteral("KIV reads an isolated copy of the stopped server, downloads a "
                                 "compatible runtime if needed, and keeps this address for the imported "
                                 "service."),
                  m_credentialsForm);
    m_isolatedNote->setObjectName(QStringLiteral("isolatedCopyNote"));
    m_isolatedNote->setContentsMargins(16, 0, 16, 0);
    column->addWidget(m_isolatedNote);
    m_connected = secondary(QString(), m_credentialsForm, false);
    m_connected->setObjectName(QStringLiteral("connectedLabel"));
    m_connected->setContentsMargins(16, 0, 16, 0);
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
    const bool keychain = !m_manageInKIV || editing();
    m_serverForm->setRowVisible(m_rememberBox, keychain);
    m_isolatedNote->setVisible(!keychain);
    m_connected->setVisible(m_probe.has_value());
    if (m_probe) {
        m_connected->setText(QStringLiteral("Connected") + middleDot + m_probe->version + middleDot +
                             databaseCount(m_probe->databases.size()));
    }
    m_credentialsForm->setEnabled(!m_checking);
}

QWidget *ExternalDatabaseConnectView::makeBatch()
{
    auto *content = new QWidget;
    m_batchRows = new QVBoxLayout(content);
    m_batchRows->setContentsMargins(2, 2, 2, 2);
    m_batchRows->setSpacing(12);
    return scrolling(content);
}

QWidget *ExternalDatabaseConnectView::importCard(const PreparedImport &item, QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("import-") + item.id.toString(QUuid::WithoutBraces).toUpper());
    card->setFrameShape(QFrame::StyledPanel);
    card->setAutoFillBackground(true);
    card->setBackgroundRole(QPalette::AlternateBase);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(7);
    const bool active = m_activeImportID == item.id;
    auto *header = new QHBoxLayout;
    header->addWidget(
        active ? statusMark(true, {}, std::nullopt, card)
        : item.result
            ? statusMark(false, QStringLiteral("checkmark.circle.fill"), TextStyles::Tone::success, card)
        : item.error ? statusMark(false, QStringLiteral("exclamationmark.circle.fill"),
                                  TextStyles::Tone::warning, card)
                     : statusMark(false, QStringLiteral("cylinder.split.1x2"), std::nullopt, card));
    header->addWidget(medium(item.original.name, card), 1);
    QLabel *status = secondary(item.result  ? QStringLiteral("Imported")
                               : item.error ? QStringLiteral("Needs Attention")
                                            : databaseCount(item.review.databases.size()),
                               card);
    status->setObjectName(QStringLiteral("importStatus"));
    header->addWidget(status);
    column->addLayout(header);
    column->addWidget(secondary(
        QStringLiteral("Source: ") + item.original.owner + middleDot + item.original.endpoint(), card));
    QLabel *names = secondary(item.review.databases.join(QStringLiteral(", ")), card);
    names->setMaximumHeight(names->fontMetrics().lineSpacing() * 2 + 2);
    column->addWidget(names);
    QLabel *destination =
        text(item.review.destinationName + QStringLiteral(" · 127.0.0.1:") +
                 QString::number(item.result ? item.result->port : item.review.destinationPort),
             card);
    destination->setFont(TextStyles::caption(destination->font()));
    destination->setObjectName(QStringLiteral("importDestination"));
    column->addWidget(new DetailRow(QStringLiteral("KIV destination"), destination, card));
    const QUuid id = item.id;
    if (item.error) {
        QLabel *error = secondary(*item.error, card);
        error->setObjectName(QStringLiteral("importError"));
        error->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        TextStyles::makeWarning(error);
        column->addWidget(error);
        if (!item.result) {
            QPushButton *again = button(QStringLiteral("reviewAgain"), QStringLiteral("Review Again…"), card);
            again->setEnabled(!m_checking);
            connect(again, &QPushButton::clicked, this, [this, id] {
                if (m_checking) {
                    return;
                }
                for (const PreparedImport &entry : m_imports) {
                    if (entry.id == id) {
                        m_replacingImportID = id;
                        m_reviewingBatch = false;
                        load(entry.original);
                        return;
                    }
                }
            });
            column->addWidget(again, 0, Qt::AlignLeft);
        }
    }
    if (item.result) {
        auto *actions = new QHBoxLayout;
        QPushButton *show =
            button(QStringLiteral("showImportedService"), QStringLiteral("Show Service"), card);
        QPushButton *sites = button(QStringLiteral("connectSites"), QStringLiteral("Connect Sites…"), card);
        show->setEnabled(!m_checking);
        sites->setEnabled(!m_checking);
        const ServiceInstance service = *item.result;
        const QStringList databases = item.review.databases;
        connect(show, &QPushButton::clicked, this, [this, service] {
            m_model->setSelectedServiceID(service.id);
            m_model->setSelection(Destination::services);
            if (m_inputs.onFinish) {
                m_inputs.onFinish();
            }
            accept();
        });
        connect(sites, &QPushButton::clicked, this, [this, service, databases] {
            m_setupDatabases = databases;
            m_setupService = service;
            presentSiteSetup();
        });
        actions->addWidget(show);
        actions->addWidget(sites);
        actions->addStretch(1);
        column->addLayout(actions);
    }
    if (active) {
        const ServiceManager &services = m_model->services();
        QString progress = services.operation();
        if (progress.isEmpty()) {
            progress = m_copier ? m_copier->operation() : QStringLiteral("Preparing…");
        }
        QLabel *line = secondary(progress, card);
        line->setObjectName(QStringLiteral("importProgressText"));
        column->addWidget(line);
        std::optional<double> fraction;
        if (const auto &download = services.installationProgress();
            download && download->totalBytes && *download->totalBytes > 0) {
            fraction = std::min(1.0, static_cast<double>(download->receivedBytes) /
                                         static_cast<double>(*download->totalBytes));
        } else if (m_copier && m_copier->progress()) {
            fraction = std::min(1.0, *m_copier->progress());
        }
        if (fraction) {
            auto *bar = new QProgressBar(card);
            bar->setObjectName(QStringLiteral("importProgress"));
            bar->setRange(0, 1000);
            bar->setValue(static_cast<int>(*fraction * 1000));
            bar->setTextVisible(false);
            column->addWidget(bar);
        }
    }
    return card;
}

void ExternalDatabaseConnectView::renderBatch()
{
    removeRows(m_batchRows);
    QWidget *content = m_batchRows->parentWidget();
    for (const PreparedImport &item : m_imports) {
        m_batchRows->addWidget(importCard(item, content));
    }
    for (const ExternalDatabaseConnection &saved : m_savedConnections) {
        auto *row = new QHBoxLayout;
        row->addWidget(symbol(QStringLiteral("checkmark.circle.fill"), content));
        QLabel *line = secondary(saved.name + middleDot + saved.endpoint(), content, false);
        line->setObjectName(QStringLiteral("savedConnection"));
        row->addWidget(line, 1);
        m_batchRows->addLayout(row);
    }
    if (!m_skipped.empty()) {
        QLabel *skipped =
            secondary(QStringLiteral("Skipped: ") + m_skipped.join(QStringLiteral(", ")), content);
        skipped->setObjectName(QStringLiteral("skippedServers"));
        m_batchRows->addWidget(skipped);
    }
    if (m_manageInKIV && canImport() && !m_didRunBatch) {
        m_batchRows->addWidget(secondary(
            QStringLiteral(
                "Keep the original servers and their applications stopped until every import finishes. "
                "KIV verifies tables and row counts, keeps a private recovery export, and starts the "
                "imported services automatically."),
            content));
    }
    m_batchRows->addStretch(1);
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
        leadingEnabled = !m_checking;
    } else if (!m_reviewingBatch && !editing() && !m_checking) {
        leading = m_replacingImportID  ? QStringLiteral("Back to Review")
                  : m_queue.size() > 1 ? QStringLiteral("Skip This Server")
                                       : QStringLiteral("Back");
    }
    m_leading->setVisible(!leading.isEmpty());
    m_leading->setText(leading);
    m_leading->setEnabled(leadingEnabled);

    m_footerProgress->setText(!m_checking || m_reviewingBatch ? QString()
                              : m_installingClient            ? QStringLiteral("Installing tools…")
                              : m_showingHandoff              ? QStringLiteral("Checking servers…")
                                                              : QStringLiteral("Preparing source…"));

    const bool doneInCancelSlot = m_reviewingBatch && m_didRunBatch && !m_checking;
    m_cancel->setText(doneInCancelSlot                                          ? QStringLiteral("Done")
                      : !m_checking && m_choosing && m_inputs.offeredCandidates ? QStringLiteral("Not Now")
                                                                                : QStringLiteral("Cancel"));
    QString main;
    bool mainEnabled = true;
    // Return never starts work on its own: checking, snapshotting or importing servers of
    // another tool waits for a click.
    bool startsWork = false;
    if (m_choosing) {
        main = m_selected.size() < 2 ? QStringLiteral("Continue")
                                     : QStringLiteral("Continue with ") + QString::number(m_selected.size()) +
                                           QStringLiteral(" Servers");
        mainEnabled = !m_selected.empty();
    } else if (m_selectingManagement) {
        main = QStringLiteral("Continue");
    } else if (m_showingHandoff) {
        main = m_handoffCompatible ? QStringLiteral("Done, Continue") : QStringLiteral("Check Again");
        mainEnabled = !m_checking;
        startsWork = true;
    } else if (!m_reviewingBatch && editing() && m_probe) {
        main = QStringLiteral("Save Connection");
    } else if (!m_reviewingBatch) {
        main = editing()       ? QStringLiteral("Test Connection")
               : m_manageInKIV ? QStringLiteral("Choose Databases…")
                               : QStringLiteral("Save Connection");
        mainEnabled = !m_checking;
        startsWork = !editing() && m_manageInKIV;
    } else if (m_manageInKIV && canImport()) {
        main = m_didRunBatch           ? QStringLiteral("Retry Unfinished")
               : m_imports.size() == 1 ? QStringLiteral("Import Server")
                                       : QStringLiteral("Import ") + QString::number(m_imports.size()) +
                                             QStringLiteral(" Servers");
        mainEnabled = !m_checking && m_writersPaused;
        startsWork = true;
    } else if (!m_didRunBatch) {
        main = QStringLiteral("Done");
    }
    m_main->setVisible(!main.isEmpty());
    m_main->setText(main);
    m_main->setEnabled(mainEnabled);
    // Return goes to the main button, or to "Done" when it is the only way on.
    const bool doneIsDefault = doneInCancelSlot && !canImport();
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
        if (m_checking) {
            return;
        }
        m_showingHandoff = false;
        m_selectingManagement = true;
    } else if (!m_reviewingBatch && !editing() && !m_checking) {
        if (m_replacingImportID) {
            releaseCurrentSource();
            m_replacingImportID.reset();
            m_reviewingBatch = true;
        } else if (m_queue.size() > 1) {
            m_skipped << m_connection.name;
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
    if (m_reviewingBatch && m_didRunBatch && !m_checking) {
        finish();
        return;
    }
    if (m_checking) {
        m_checking->cancel.cancel();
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
        m_queue.clear();
        for (const ExternalDatabaseConnection &candidate : m_candidates) {
            if (m_selected.count(candidate.id) > 0) {
                m_queue.push_back(candidate);
            }
        }
        m_queueIndex = 0;
        if (m_queue.empty()) {
            return;
        }
        load(m_queue.front());
        m_choosing = false;
        m_selectingManagement = true;
    } else if (m_selectingManagement) {
        m_selectingManagement = false;
        m_showingHandoff = m_manageInKIV;
        if (m_manageInKIV) {
            m_handoffCompatible = false;
            checkHandoff(false);
        }
    } else if (m_showingHandoff) {
        checkHandoff(m_handoffCompatible);
    } else if (!m_reviewingBatch && editing() && m_probe) {
        m_operationID = QUuid::createUuid();
        launchReported(this, runSave(beginOperation()));
        follow();
        return;
    } else if (!m_reviewingBatch) {
        test();
    } else if (m_manageInKIV && canImport()) {
        runImports();
    } else if (!m_didRunBatch) {
        finish();
        return;
    }
    follow();
}

} // namespace kiv
