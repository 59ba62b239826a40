#include "app/views/databases/ExternalDatabaseDetail.h"

#include <QBoxLayout>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "app/model/AppDatabaseDiscovery.h"
#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/DetailRow.h"
#include "app/support/ErrorLine.h"
#include "app/support/KIVCard.h"
#include "app/support/LayoutRows.h"
#include "app/support/MessageBoxes.h"
#include "app/support/PageHeading.h"
#include "app/support/RunLine.h"
#include "app/support/ScrollingPage.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/databases/DatabaseSiteSetupView.h"
#include "app/views/databases/DatabaseViewParts.h"
#include "app/views/databases/ExternalDatabaseConnectView.h"
#include "core/externaldb/connections/ExternalDatabaseConnectionCheck.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/ErrorReply.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

using namespace DatabaseViewParts;

namespace {} // namespace

ExternalDatabaseDetail::ExternalDatabaseDetail(DatabaseSheetContext context,
                                               ExternalDatabaseConnection connection, QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
    , m_connection(std::move(connection))
{
    setObjectName(QStringLiteral("externalDatabaseDetail"));
    const ScrollingPage *page = ScrollingPage::fill(this, {.spacing = Spacing::sectionStep});
    QWidget *content = page->content();
    QVBoxLayout *column = page->column();
    m_heading = new PageHeading(QString(), QString(), QStringLiteral("externaldrive"), content);
    column->addWidget(m_heading);

    column->addLayout(makeActions(content));
    // Under the actions, as the window's first size leaves no room for the line beside them.
    column->addWidget(m_runLine);
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(Spacing::snugStep);
    m_statusSymbol = plainLabel(content);
    m_statusText = secondaryText(QString(), content);
    m_statusText->setObjectName(QStringLiteral("externalStatus"));
    statusRow->addWidget(m_statusSymbol);
    statusRow->addWidget(m_statusText, 1);
    column->addLayout(statusRow);

    column->addWidget(makeConnectionCard(content));
    column->addWidget(makeDatabasesCard(content));

    m_errorLine = new ErrorLine(content);
    m_errorLine->setObjectName(QStringLiteral("externalError"));
    column->addWidget(m_errorLine);
    column->addStretch(1);

    connect(m_test, &QPushButton::clicked, this, &ExternalDatabaseDetail::check);
    connect(m_client, &QPushButton::clicked, this, &ExternalDatabaseDetail::openClient);
    connect(m_useForSite, &QPushButton::clicked, this, &ExternalDatabaseDetail::useForSite);
    connect(m_manage, &QPushButton::clicked, this, &ExternalDatabaseDetail::manageInKIV);
    connect(m_context.connections, &ExternalDatabaseManager::statusesChanged, this,
            &ExternalDatabaseDetail::statusChanged);
    m_lastStatus = status();
    restoreSession();
    follow();
}

/// Test, open in a client, and the menu with edit and remove.
QHBoxLayout *ExternalDatabaseDetail::makeActions(QWidget *content)
{
    auto *actions = new QHBoxLayout;
    actions->setSpacing(Spacing::rowStep);
    m_test = button(QStringLiteral("testExternalConnection"), QStringLiteral("Test Connection"), content);
    m_test->setIcon(Symbols::icon(QStringLiteral("arrow.clockwise")));
    m_client =
        button(QStringLiteral("openExternalClient"), QStringLiteral("Open in Database Client"), content);
    m_client->setIcon(Symbols::icon(QStringLiteral("arrow.up.forward.app")));
    m_runLine = new RunLine(content);
    m_runLine->setObjectName(QStringLiteral("externalCheckProgress"));
    // The check's failure shares the pane's error line with the client's and removal's.
    m_runLine->setShowsOutcome(false);
    m_actions = new QToolButton(content);
    m_actions->setObjectName(QStringLiteral("connectionActions"));
    m_actions->setIcon(Symbols::icon(QStringLiteral("ellipsis.circle")));
    m_actions->setFixedSize(Spacing::menuButtonSize, Spacing::menuButtonSize);
    m_actions->setAutoRaise(true);
    m_actions->setToolTip(QStringLiteral("Connection actions"));
    m_actions->setAccessibleName(QStringLiteral("Connection Actions"));
    m_actions->setPopupMode(QToolButton::InstantPopup);
    TextStyles::hideMenuIndicator(m_actions);
    auto *menu = new QMenu(m_actions);
    QAction *editAction = menu->addAction(QStringLiteral("Edit Connection…"));
    editAction->setObjectName(QStringLiteral("editExternalConnection"));
    QAction *removeAction = menu->addAction(QStringLiteral("Remove Connection…"));
    removeAction->setObjectName(QStringLiteral("removeExternalConnection"));
    m_actions->setMenu(menu);
    actions->addWidget(m_test);
    actions->addWidget(m_client);
    actions->addStretch(1);
    actions->addWidget(m_actions);
    connect(editAction, &QAction::triggered, this, &ExternalDatabaseDetail::edit);
    connect(removeAction, &QAction::triggered, this, &ExternalDatabaseDetail::confirmRemoval);
    return actions;
}

QWidget *ExternalDatabaseDetail::makeConnectionCard(QWidget *content)
{
    auto *card = new KIVCard(QStringLiteral("Connection"), content);
    m_server = wrappedText(QString(), card);
    m_server->setObjectName(QStringLiteral("externalServer"));
    m_server->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_username = wrappedText(QString(), card);
    m_username->setTextInteractionFlags(Qt::TextSelectableByMouse);
    card->addWidget(new DetailRow(QStringLiteral("Server"), m_server, card));
    card->addWidget(new DetailRow(QStringLiteral("Username"), m_username, card));
    card->addWidget(secondaryText(QStringLiteral("Start this server through its existing app or service. "
                                                 "Quitting KIV leaves it running."),
                                  card, true));
    m_socketNote = secondaryText(
        QStringLiteral("Use the socket path above in your preferred database client."), card, true);
    m_socketNote->setObjectName(QStringLiteral("socketNote"));
    card->addWidget(m_socketNote);
    return card;
}

QWidget *ExternalDatabaseDetail::makeDatabasesCard(QWidget *content)
{
    auto *card = new KIVCard(QStringLiteral("Databases"), content);
    auto *rows = new QWidget(card);
    m_databaseRows = new QVBoxLayout(rows);
    m_databaseRows->setContentsMargins(0, 0, 0, 0);
    m_databaseRows->setSpacing(Spacing::tightStep);
    card->addWidget(rows);
    auto *siteRow = new QHBoxLayout;
    siteRow->setContentsMargins(0, Spacing::snugStep, 0, 0);
    m_useForSite = button(QStringLiteral("useForSite"), QStringLiteral("Use for Site…"), card);
    m_manage = button(QStringLiteral("manageInKIV"), QStringLiteral("Manage in KIV…"), card);
    siteRow->addWidget(m_useForSite);
    siteRow->addWidget(m_manage);
    siteRow->addStretch(1);
    card->addLayout(siteRow);
    return card;
}

ExternalDatabaseDetail::~ExternalDatabaseDetail()
{
    stopCheck();
}

ExternalDatabaseStatus ExternalDatabaseDetail::status() const
{
    const auto &statuses = m_context.connections->statuses();
    const auto found = statuses.find(m_connection.id);
    return found == statuses.end() ? ExternalDatabaseStatus::unknown() : found->second;
}

void ExternalDatabaseDetail::setConnection(const ExternalDatabaseConnection &connection)
{
    if (connection == m_connection) {
        return;
    }
    stopCheck();
    m_connection = connection;
    m_probe.reset();
    m_error.reset();
    m_password.clear();
    restoreSession();
    follow();
}

void ExternalDatabaseDetail::restoreSession()
{
    if (const auto session = m_context.connections->session(m_connection)) {
        m_probe = session->first;
        m_password = session->second;
    }
}

void ExternalDatabaseDetail::statusChanged()
{
    const ExternalDatabaseStatus now = status();
    if (now == m_lastStatus) {
        return;
    }
    m_lastStatus = now;
    const auto session = now.state == ExternalDatabaseStatus::State::connected
                             ? m_context.connections->session(m_connection)
                             : std::nullopt;
    if (session) {
        m_probe = session->first;
        m_password = session->second;
    } else {
        m_probe.reset();
        m_password.clear();
        // The site sheet was built from the databases of a check that no longer holds.
        if (auto *site = qobject_cast<DatabaseSiteSetupView *>(m_sheet.data()); site && !site->isWorking()) {
            site->reject();
        }
    }
    follow();
}

void ExternalDatabaseDetail::follow()
{
    m_heading->setTitle(m_connection.name);
    m_heading->setSubtitle(title(m_connection.kind) + QStringLiteral(" · Managed outside KIV"));
    m_test->setEnabled(!m_operation);
    m_client->setEnabled(!m_connection.socketPath.has_value());
    // Hidden between checks, where it would only add a gap to the column.
    m_runLine->setVisible(m_operation.has_value());

    const ExternalDatabaseStatus current = status();
    QString symbolName;
    std::optional<TextStyles::Tone> tone;
    QString line;
    switch (current.state) {
    case ExternalDatabaseStatus::State::unknown:
        symbolName = QStringLiteral("circle.dotted");
        line = QStringLiteral("Not checked in this session");
        break;
    case ExternalDatabaseStatus::State::checking:
        line = QStringLiteral("Checking connection…");
        break;
    case ExternalDatabaseStatus::State::connected:
        symbolName = QStringLiteral("checkmark.circle.fill");
        tone = TextStyles::Tone::success;
        line = QStringLiteral("Last check succeeded · ") + current.text;
        break;
    case ExternalDatabaseStatus::State::unavailable:
        symbolName = QStringLiteral("exclamationmark.circle");
        tone = TextStyles::Tone::warning;
        line = QStringLiteral("Connection needs attention");
        break;
    }
    m_statusSymbol->setVisible(!symbolName.isEmpty());
    showSymbol(m_statusSymbol, symbolName, Spacing::smallSymbolSize);
    m_statusText->setText(line);
    // The pane's own check says itself in its run line; the status would say it a second time.
    m_statusText->setVisible(!(m_operation && current.state == ExternalDatabaseStatus::State::checking));
    if (tone) {
        TextStyles::makeTone(m_statusText, *tone);
    } else {
        TextStyles::makeWarning(m_statusText, false);
    }

    m_server->setText(m_connection.endpoint());
    m_username->setText(m_connection.username);
    m_socketNote->setVisible(m_connection.socketPath.has_value());

    removeRows(m_databaseRows);
    QWidget *rows = m_databaseRows->parentWidget();
    if (!m_probe) {
        m_databaseRows->addWidget(secondaryText(
            QStringLiteral("Test the connection to see the databases available to this account."), rows));
    } else if (m_probe->databases.isEmpty()) {
        m_databaseRows->addWidget(
            secondaryText(QStringLiteral("No application databases are available to this account."), rows));
    } else {
        for (const QString &name : m_probe->databases) {
            auto *row = new QHBoxLayout;
            row->setContentsMargins(0, Spacing::lineStep, 0, Spacing::lineStep);
            row->addWidget(smallSymbol(QStringLiteral("cylinder.split.1x2"), rows));
            QLabel *label = wrappedText(name, rows);
            label->setObjectName(QStringLiteral("externalDatabaseName"));
            row->addWidget(label, 1);
            m_databaseRows->addLayout(row);
        }
    }
    m_useForSite->setEnabled(m_probe && !m_probe->databases.isEmpty());
    m_errorLine->setMessage(m_error);
}

void ExternalDatabaseDetail::check()
{
    if (m_operation) {
        return;
    }
    m_error.reset();
    m_operationID = QUuid::createUuid();
    m_operation = CancellationToken();
    auto run =
        std::make_shared<ExternalDatabaseConnectionCheck>(m_context.connections, m_connection, *m_operation);
    connect(run.get(), &Run::progressChanged, this, [this, token = m_operationID, shown = run.get()] {
        if (m_operationID == token && shown->password()) {
            m_password = *shown->password();
        }
    });
    m_runLine->follow(run);
    m_context.runner->launch(this, runCheck(m_operationID, std::move(run)));
    follow();
}

QCoro::Task<> ExternalDatabaseDetail::runCheck(QUuid token,
                                               std::shared_ptr<ExternalDatabaseConnectionCheck> check)
{
    QPointer<ExternalDatabaseDetail> self(this);
    co_await check->run();
    if (!self || m_operationID != token) {
        co_return; // stopped or replaced: a later check shows its own outcome
    }
    if (check->needsPassword()) {
        // Nothing known to sign in with: the wizard asks for it.
        edit();
    } else if (check->probe()) {
        m_probe = check->probe();
    } else if (check->outcome()->failure) {
        // A failed test's sentence comes from the manager with the password taken out.
        m_error = check->outcome()->failure;
    }
    m_operation.reset();
    follow();
}

void ExternalDatabaseDetail::stopCheck()
{
    if (m_operation) {
        m_operation->cancel();
    }
    m_operationID = QUuid::createUuid();
    m_operation.reset();
    m_password.clear();
    m_runLine->clear();
}

std::optional<QUrl> ExternalDatabaseDetail::clientURL(const ExternalDatabaseConnection &connection)
{
    QUrl url;
    url.setScheme(connection.kind == ServiceKind::postgresql ? QStringLiteral("postgresql")
                                                             : QStringLiteral("mysql"));
    url.setUserName(connection.username);
    url.setHost(connection.host);
    url.setPort(static_cast<int>(connection.port));
    if (!connection.database.isEmpty()) {
        url.setPath(QLatin1Char('/') + connection.database);
    }
    if (!url.isValid() || url.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

void ExternalDatabaseDetail::openClient()
{
    // The desktop opens the address with the application registered for its scheme, if any.
    const std::optional<QUrl> url = clientURL(m_connection);
    if (url && QDesktopServices::openUrl(*url)) {
        return;
    }
    m_error = QStringLiteral("Install a database client that supports ") + title(m_connection.kind) +
              QStringLiteral(
                  ", then use the server and username shown above. The client will ask for your password.");
    follow();
}

void ExternalDatabaseDetail::confirmRemoval()
{
    QPointer<ExternalDatabaseDetail> self(this);
    MessageBoxes::confirm(
        this,
        {QStringLiteral("Remove this saved connection?"),
         QStringLiteral("The database server, its databases, and your project files stay untouched."),
         QStringLiteral("Remove Connection"), QStringLiteral("Cancel"), true},
        [self](bool confirmed) {
            if (self && confirmed) {
                self->m_context.runner->launch(self.data(), self->remove());
            }
        });
}

QCoro::Task<> ExternalDatabaseDetail::remove()
{
    QPointer<ExternalDatabaseDetail> self(this);
    std::optional<QString> failure;
    try {
        QCoro::Task<> removing = m_context.connections->remove(m_connection.id);
        co_await std::move(removing);
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        m_error = failure;
        follow();
        co_return;
    }
    const auto &instances = m_context.services->instances();
    const auto &connections = m_context.connections->connections();
    m_context.viewState->setSelectedServiceID(!instances.empty() ? std::optional<QUuid>(instances.front().id)
                                              : !connections.empty()
                                                  ? std::optional<QUuid>(connections.front().id)
                                                  : std::nullopt);
}

void ExternalDatabaseDetail::edit()
{
    if (m_sheet) {
        return;
    }
    auto *wizard = new ExternalDatabaseConnectView(m_context, {m_connection, std::nullopt, false, {}}, this);
    wizard->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet = wizard;
    wizard->open();
}

void ExternalDatabaseDetail::useForSite()
{
    if (m_sheet || !m_probe) {
        return;
    }
    auto *sheet = new DatabaseSiteSetupView(m_context, m_connection, m_password, m_probe->databases, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet = sheet;
    sheet->open();
}

void ExternalDatabaseDetail::manageInKIV()
{
    m_context.discovery->setDatabaseConnectionDraft(m_connection);
    m_context.discovery->setDatabaseConnectionForAdoption(true);
    m_context.discovery->setShowConnectDatabase(true);
}

void ExternalDatabaseDetail::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    restoreSession();
    follow();
}

void ExternalDatabaseDetail::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Drawn again when shown: the window may be going away around the pane.
    stopCheck();
}

} // namespace kiv
