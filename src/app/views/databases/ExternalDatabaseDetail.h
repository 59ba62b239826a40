#pragma once

#include <memory>
#include <optional>

#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include "app/views/databases/DatabaseSheetContext.h"
#include "core/externaldb/connections/ExternalDatabaseConnection.h"
#include "core/externaldb/connections/ExternalDatabaseProbe.h"
#include "core/externaldb/connections/ExternalDatabaseStatus.h"
#include "core/foundation/CancellationToken.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kiv {

class DetailRow;
class ExternalDatabaseConnectionCheck;
class ErrorLine;
class KIVCard;
class PageHeading;
class RunLine;

/// The Services page's pane for one saved connection to a server KIV does not manage: its status,
/// where it listens, the databases the last check found; it checks the connection, opens it in a
/// database client, edits or removes it, writes it into a site, and hands it to the wizard for
/// import. The server and its databases are never changed here.
class ExternalDatabaseDetail final : public QWidget
{
    Q_OBJECT
public:
    ExternalDatabaseDetail(DatabaseSheetContext context, ExternalDatabaseConnection connection,
                           QWidget *parent = nullptr);
    ~ExternalDatabaseDetail() override;

    QUuid connectionID() const { return m_connection.id; }
    /// The same saved connection with new values, from an edit.
    void setConnection(const ExternalDatabaseConnection &connection);
    /// The client address of a connection: never a password.
    static std::optional<QUrl> clientURL(const ExternalDatabaseConnection &connection);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    ExternalDatabaseStatus status() const;
    QHBoxLayout *makeActions(QWidget *content);
    QWidget *makeConnectionCard(QWidget *content);
    QWidget *makeDatabasesCard(QWidget *content);
    void follow();
    void restoreSession();
    void statusChanged();
    void check();
    QCoro::Task<> runCheck(QUuid token, std::shared_ptr<ExternalDatabaseConnectionCheck> check);
    void openClient();
    void confirmRemoval();
    QCoro::Task<> remove();
    void edit();
    void useForSite();
    void manageInKIV();
    void stopCheck();

    DatabaseSheetContext m_context;
    ExternalDatabaseConnection m_connection;
    std::optional<ExternalDatabaseProbe> m_probe;
    QString m_password;
    std::optional<QString> m_error;
    std::optional<CancellationToken> m_operation;
    QUuid m_operationID = QUuid::createUuid();
    ExternalDatabaseStatus m_lastStatus;

    PageHeading *m_heading = nullptr;
    QPushButton *m_test = nullptr;
    QPushButton *m_client = nullptr;
    RunLine *m_runLine = nullptr;
    QToolButton *m_actions = nullptr;
    QLabel *m_statusSymbol = nullptr;
    QLabel *m_statusText = nullptr;
    QLabel *m_server = nullptr;
    QLabel *m_username = nullptr;
    QLabel *m_socketNote = nullptr;
    QVBoxLayout *m_databaseRows = nullptr;
    QPushButton *m_useForSite = nullptr;
    QPushButton *m_manage = nullptr;
    ErrorLine *m_errorLine = nullptr;
    QPointer<QWidget> m_sheet;
};

} // namespace kiv
