#pragma once

#include <optional>

#include <QScrollArea>

#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace kiv {

/// The connect wizard's form for one server: its name and engine, how to reach it, the account
/// to sign in with and whether the keyring keeps the password, and what a test found.
class ExternalDatabaseCredentialsStep final : public QScrollArea
{
    Q_OBJECT
public:
    explicit ExternalDatabaseCredentialsStep(QWidget *parent = nullptr);

    /// Fills the form with `connection`, without a password.
    void load(const ExternalDatabaseConnection &connection);
    /// The connection as loaded and edited, its socket aside.
    const ExternalDatabaseConnection &connection() const { return m_connection; }
    /// The connection as entered: through its socket when the form says so.
    ExternalDatabaseConnection entered() const;
    const QString &password() const { return m_password; }
    void setPassword(const QString &password) { m_password = password; }
    /// Whether the keyring keeps the password.
    bool remembers() const { return m_remember; }

    /// `keychain`: the keyring choice shows instead of the isolated-copy note; `probe`: what the
    /// last test found; `enabled`: the form takes input.
    void render(bool keychain, const std::optional<ExternalDatabaseProbe> &probe, bool enabled);

Q_SIGNALS:
    /// The user changed what the form says of the server.
    void edited();

private:
    void chooseKind(ServiceKind kind);

    ExternalDatabaseConnection m_connection;
    QString m_password;
    bool m_remember = true;
    bool m_useSocket = false;
    QString m_socket;
    /// The form is being filled from the state: its change handlers do not run.
    bool m_filling = false;

    QWidget *m_form = nullptr;
    QFormLayout *m_serverForm = nullptr;
    QLineEdit *m_name = nullptr;
    QComboBox *m_kind = nullptr;
    QLabel *m_owner = nullptr;
    QComboBox *m_connectionType = nullptr;
    QLineEdit *m_socketField = nullptr;
    QLineEdit *m_host = nullptr;
    QSpinBox *m_port = nullptr;
    QLineEdit *m_username = nullptr;
    QLineEdit *m_passwordField = nullptr;
    QLineEdit *m_database = nullptr;
    QCheckBox *m_rememberBox = nullptr;
    QLabel *m_isolatedNote = nullptr;
    QLabel *m_connected = nullptr;
};

} // namespace kiv
