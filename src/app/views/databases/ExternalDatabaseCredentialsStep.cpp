#include "app/views/databases/ExternalDatabaseCredentialsStep.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/views/databases/DatabaseViewParts.h"

namespace kiv {

namespace {

ExternalDatabaseConnection defaultConnection()
{
    return ExternalDatabaseConnection::make(QUuid::createUuid(), QStringLiteral("MySQL"), ServiceKind::mysql,
                                            QStringLiteral("127.0.0.1"), 3306, std::nullopt,
                                            QStringLiteral("root"), QString(), QStringLiteral("Other"));
}

} // namespace

ExternalDatabaseCredentialsStep::ExternalDatabaseCredentialsStep(QWidget *parent)
    : QScrollArea(parent)
    , m_connection(defaultConnection())
{
    m_form = new QWidget;
    auto *column = new QVBoxLayout(m_form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::rowStep);
    // One form for the connection and its server, so both share one label column.
    m_serverForm = new QFormLayout;
    m_name = new QLineEdit(m_form);
    m_name->setObjectName(QStringLiteral("connectionName"));
    m_name->setAccessibleName(QStringLiteral("Name"));
    m_serverForm->addRow(QStringLiteral("Name"), m_name);
    m_kind = new QComboBox(m_form);
    m_kind->setObjectName(QStringLiteral("connectionKind"));
    m_kind->setAccessibleName(QStringLiteral("Database"));
    for (const ServiceKind kind : {ServiceKind::mysql, ServiceKind::mariaDB, ServiceKind::postgresql}) {
        m_kind->addItem(title(kind), static_cast<int>(kind));
    }
    m_serverForm->addRow(QStringLiteral("Database"), m_kind);
    m_owner = wrappedText(QString(), m_form);
    m_owner->setObjectName(QStringLiteral("connectionOwner"));
    m_serverForm->addRow(QStringLiteral("Source"), m_owner);
    m_serverForm->addRow(headlineText(QStringLiteral("Existing Server"), m_form));
    m_connectionType = new QComboBox(m_form);
    m_connectionType->setObjectName(QStringLiteral("connectionType"));
    m_connectionType->setAccessibleName(QStringLiteral("Connection"));
    m_connectionType->addItems({QStringLiteral("Local Port"), QStringLiteral("Unix Socket")});
    m_serverForm->addRow(QStringLiteral("Connection"), m_connectionType);
    m_socketField = new QLineEdit(m_form);
    m_socketField->setObjectName(QStringLiteral("connectionSocket"));
    m_serverForm->addRow(QStringLiteral("Socket file"), m_socketField);
    m_host = new QLineEdit(m_form);
    m_host->setObjectName(QStringLiteral("connectionHost"));
    m_host->setAccessibleName(QStringLiteral("Host"));
    m_serverForm->addRow(QStringLiteral("Host"), m_host);
    m_port = new QSpinBox(m_form);
    m_port->setObjectName(QStringLiteral("connectionPort"));
    m_port->setAccessibleName(QStringLiteral("Source port"));
    m_port->setRange(0, 65535);
    m_port->setGroupSeparatorShown(false);
    m_serverForm->addRow(QStringLiteral("Source port"), m_port);
    m_username = new QLineEdit(m_form);
    m_username->setObjectName(QStringLiteral("connectionUsername"));
    m_username->setAccessibleName(QStringLiteral("Username"));
    m_serverForm->addRow(QStringLiteral("Username"), m_username);
    m_passwordField = new QLineEdit(m_form);
    m_passwordField->setObjectName(QStringLiteral("connectionPassword"));
    m_passwordField->setAccessibleName(QStringLiteral("Password"));
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_serverForm->addRow(QStringLiteral("Password"), m_passwordField);
    m_database = new QLineEdit(m_form);
    m_database->setObjectName(QStringLiteral("connectionDatabase"));
    m_database->setAccessibleName(QStringLiteral("Connect through database"));
    m_serverForm->addRow(QStringLiteral("Connect through database"), m_database);
    // The original's keychain is the desktop's keyring here.
    m_rememberBox = new QCheckBox(QStringLiteral("Remember password in the keyring"), m_form);
    m_rememberBox->setObjectName(QStringLiteral("rememberPassword"));
    m_serverForm->addRow(QString(), m_rememberBox);
    column->addLayout(m_serverForm);
    m_isolatedNote =
        secondaryText(QStringLiteral("KIV reads an isolated copy of the stopped server, downloads a "
                                     "compatible runtime if needed, and keeps this address for the imported "
                                     "service."),
                      m_form, true);
    m_isolatedNote->setObjectName(QStringLiteral("isolatedCopyNote"));
    m_isolatedNote->setContentsMargins(Spacing::nestedIndent, 0, Spacing::nestedIndent, 0);
    column->addWidget(m_isolatedNote);
    m_connected = secondaryText(QString(), m_form);
    m_connected->setObjectName(QStringLiteral("connectedLabel"));
    m_connected->setContentsMargins(Spacing::nestedIndent, 0, Spacing::nestedIndent, 0);
    column->addWidget(m_connected);
    column->addStretch(1);

    const auto editing = [this](auto apply) {
        return [this, apply](auto value) {
            if (m_filling) {
                return;
            }
            apply(value);
            Q_EMIT edited();
        };
    };
    connect(m_name, &QLineEdit::textEdited, this,
            editing([this](const QString &v) { m_connection.name = v; }));
    connect(m_host, &QLineEdit::textEdited, this,
            editing([this](const QString &v) { m_connection.host = v; }));
    connect(m_username, &QLineEdit::textEdited, this,
            editing([this](const QString &v) { m_connection.username = v; }));
    connect(m_passwordField, &QLineEdit::textEdited, this,
            editing([this](const QString &v) { m_password = v; }));
    connect(m_database, &QLineEdit::textEdited, this,
            editing([this](const QString &v) { m_connection.database = v; }));
    connect(m_socketField, &QLineEdit::textEdited, this, editing([this](const QString &v) { m_socket = v; }));
    connect(m_port, &QSpinBox::valueChanged, this, editing([this](int v) { m_connection.port = v; }));
    connect(m_connectionType, &QComboBox::activated, this,
            editing([this](int index) { m_useSocket = index == 1; }));
    connect(m_kind, &QComboBox::activated, this,
            [this](int index) { chooseKind(static_cast<ServiceKind>(m_kind->itemData(index).toInt())); });
    connect(m_rememberBox, &QCheckBox::toggled, this, [this](bool on) { m_remember = on; });
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setWidget(m_form);
}

void ExternalDatabaseCredentialsStep::load(const ExternalDatabaseConnection &connection)
{
    m_connection = connection;
    m_useSocket = connection.socketPath.has_value();
    m_socket = connection.socketPath.value_or(QString());
    m_password.clear();
}

ExternalDatabaseConnection ExternalDatabaseCredentialsStep::entered() const
{
    ExternalDatabaseConnection entered = m_connection;
    entered.socketPath = m_useSocket ? std::optional<QString>(m_socket) : std::nullopt;
    return entered;
}

void ExternalDatabaseCredentialsStep::chooseKind(ServiceKind kind)
{
    m_connection.kind = kind;
    const bool postgres = kind == ServiceKind::postgresql;
    m_connection.port = postgres ? 5432 : 3306;
    m_connection.username = postgres ? currentLoginName() : QStringLiteral("root");
    m_connection.database = postgres ? QStringLiteral("postgres") : QString();
    Q_EMIT edited();
}

void ExternalDatabaseCredentialsStep::render(bool keychain, const std::optional<ExternalDatabaseProbe> &probe,
                                             bool enabled)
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
    m_serverForm->setRowVisible(m_rememberBox, keychain);
    m_isolatedNote->setVisible(!keychain);
    m_connected->setVisible(probe.has_value());
    if (probe) {
        m_connected->setText(QStringLiteral("Connected") + QStringLiteral(" · ") + probe->version +
                             QStringLiteral(" · ") +
                             DatabaseViewParts::databaseCount(probe->databases.size()));
    }
    m_form->setEnabled(enabled);
}

} // namespace kiv
