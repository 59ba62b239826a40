#include "app/views/services/ServiceConnectionCard.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include "app/model/AppProjects.h"
#include "app/model/OperationRunner.h"
#include "app/support/CopyButton.h"
#include "app/support/DetailRow.h"
#include "app/support/Divider.h"
#include "app/support/ProjectHandoff.h"
#include "app/support/SecondaryText.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/services/ServiceActions.h"
#include "app/views/services/ServicePresentation.h"
#include "app/views/services/ServiceReadKey.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

QPushButton *rowButton(KIVCard *card, const QString &name, const QString &text, const QString &symbol)
{
    auto *button = new QPushButton(Symbols::icon(symbol), text, card);
    button->setObjectName(name);
    button->setAccessibleName(text);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(button);
    card->addLayout(row);
    return button;
}

/// The client application the kind's connection opens in: the database URL for the database
/// kinds, the web address for the dashboards, none for kinds without one.
std::optional<QUrl> clientURL(const ServiceManager &services, const ServiceInstance &instance)
{
    switch (instance.kind) {
    case ServiceKind::memcached:
    case ServiceKind::typesense:
        return std::nullopt;
    case ServiceKind::minio:
    case ServiceKind::rustfs: {
        const std::optional<QString> console = services.consoleURL(instance);
        return console ? std::optional<QUrl>(QUrl(*console)) : std::nullopt;
    }
    default: {
        const QUrl url(services.connectionURL(instance), QUrl::StrictMode);
        return url.isValid() && !url.scheme().isEmpty() ? std::optional<QUrl>(url) : std::nullopt;
    }
    }
}

bool isDashboard(ServiceKind kind)
{
    return kind == ServiceKind::meilisearch || kind == ServiceKind::mailpit || kind == ServiceKind::minio ||
           kind == ServiceKind::rustfs;
}

QCoro::Task<> configureHTTPS(ServiceManager *services, bool enabled, ServiceInstance instance,
                             CancellationToken cancel)
{
    co_await services->configureTLS(enabled, std::move(instance), true, std::move(cancel));
}

QCoro::Task<> installMongoClient(ServiceManager *services, CancellationToken cancel)
{
    co_await services->installClient(ServiceKind::mongodb, std::move(cancel));
}

QCoro::Task<> openClientTerminal(ServiceManager *services, AppProjects *projects, ServiceInstance instance,
                                 CancellationToken cancel)
{
    const QString command = co_await services->clientCommand(instance, cancel);
    co_await ProjectHandoff::openTerminal(command, services->directory(instance),
                                          projects->preferredTerminal(), services->root().path());
}

} // namespace

ServiceConnectionCard::ServiceConnectionCard(const ServicesContext &context, QUuid instance, QWidget *parent)
    : KIVCard(QStringLiteral("Connection"), parent)
    , m_runner(context.runner)
    , m_services(context.services)
    , m_projects(context.projects)
    , m_instance(instance)
{
    setObjectName(QStringLiteral("serviceConnection"));
    auto *host = selectableText(this, QStringLiteral("connectionHost"), false);
    host->setText(QStringLiteral("127.0.0.1"));
    addWidget(new DetailRow(QStringLiteral("Host"), host, this));

    const QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    auto *portRow = new DetailRow(QStringLiteral("Port"), nullptr, this);
    m_port = selectableText(portRow, QStringLiteral("connectionPort"), false);
    m_port->setFont(digits);
    m_copyPort = new CopyButton({}, portRow);
    m_copyPort->setObjectName(QStringLiteral("copyPort"));
    portRow->addWidget(m_port, 1);
    portRow->addWidget(m_copyPort);
    addWidget(portRow);

    // The kind of a record never changes, so the row is titled once.
    const std::optional<ServiceInstance> shown = this->instance();
    const bool mail = shown && shown->kind == ServiceKind::mailpit;
    m_secondRow =
        new DetailRow(mail ? QStringLiteral("SMTP port") : QStringLiteral("Secondary port"), nullptr, this);
    m_secondPort = selectableText(m_secondRow, QStringLiteral("connectionSecondPort"), false);
    m_secondPort->setFont(digits);
    m_copySecondPort = new CopyButton({}, m_secondRow);
    m_secondRow->addWidget(m_secondPort, 1);
    m_secondRow->addWidget(m_copySecondPort);
    addWidget(m_secondRow);

    m_version = selectableText(this, QStringLiteral("connectionVersion"), false);
    addWidget(new DetailRow(QStringLiteral("Version"), m_version, this));
    m_checkError = selectableText(this, QStringLiteral("updateCheckError"), false);
    m_checkError->setWordWrap(true);
    m_checkError->setFont(TextStyles::caption(font()));
    TextStyles::makeSecondary(m_checkError);
    addWidget(m_checkError);

    m_https = new QCheckBox(QStringLiteral("Use HTTPS"), this);
    m_https->setObjectName(QStringLiteral("storageHTTPS"));
    addWidget(m_https);
    m_httpsNote = secondaryText(
        QStringLiteral("Stop this service before changing HTTPS. KIV uses its local certificate "
                       "authority for the API and console."),
        this, true);
    addWidget(m_httpsNote);
    connect(m_https, &QCheckBox::clicked, this, &ServiceConnectionCard::changeHTTPS);

    auto *line = new Divider(this);
    addWidget(line);
    auto *urlRow = new QHBoxLayout;
    m_url = selectableText(this, QStringLiteral("connectionURL"), false);
    m_url->setFont(digits);
    m_url->setWordWrap(true);
    m_copyURL = new CopyButton({}, this);
    m_copyURL->setObjectName(QStringLiteral("copyConnectionURL"));
    urlRow->addWidget(m_url, 1, Qt::AlignTop);
    urlRow->addWidget(m_copyURL, 0, Qt::AlignTop);
    addLayout(urlRow);

    m_installClient =
        rowButton(this, QStringLiteral("installMongoClient"), QStringLiteral("Install MongoDB Client"), {});
    connect(m_installClient, &QPushButton::clicked, this,
            [this] { m_runner->launch(m_runner, installClient()); });
    m_terminal = rowButton(this, QStringLiteral("openServiceTerminal"), QStringLiteral("Open Terminal"),
                           QStringLiteral("terminal"));
    connect(m_terminal, &QPushButton::clicked, this, &ServiceConnectionCard::openTerminal);
    // The same symbol as on a saved connection's pane: the square arrow is drawn as a folder here,
    // which tells of a file manager, not of another program opening.
    m_client = rowButton(this, QStringLiteral("openServiceClient"), QStringLiteral("Open in Database Client"),
                         QStringLiteral("arrow.up.forward.app"));
    connect(m_client, &QPushButton::clicked, this, &ServiceConnectionCard::openClient);

    connect(m_services, &ServiceManager::changed, this, &ServiceConnectionCard::follow);
    follow();
}

std::optional<ServiceInstance> ServiceConnectionCard::instance() const
{
    for (const ServiceInstance &candidate : m_services->instances()) {
        if (candidate.id == m_instance) {
            return candidate;
        }
    }
    return std::nullopt;
}

void ServiceConnectionCard::follow()
{
    const std::optional<ServiceInstance> shown = instance();
    if (!shown) {
        return;
    }
    const ServiceManager &services = *m_services;
    const bool running = services.status(shown->id).isRunning();
    m_port->setText(QString::number(shown->port));
    m_copyPort->setValue(m_port->text());
    m_secondRow->setVisible(shown->secondaryPort.has_value());
    if (shown->secondaryPort) {
        m_secondPort->setText(QString::number(*shown->secondaryPort));
        m_copySecondPort->setValue(m_secondPort->text());
    }
    const auto installed = services.installedVersions().find(shown->id);
    if (installed != services.installedVersions().end()) {
        m_version->setText(installed->second);
    } else {
        const QString required = services.requiredVersion(*shown);
        m_version->setText(required == QLatin1String("Default") ? QStringLiteral("Not available")
                                                                : required + QStringLiteral(" (requested)"));
    }
    const std::optional<QString> &checkError = services.runtimeUpdateCheckError();
    m_checkError->setVisible(checkError.has_value());
    m_checkError->setText(ServicePresentation::updateCheckFailure(checkError.value_or(QString())));
    const bool objectStorage = shown->kind == ServiceKind::minio || shown->kind == ServiceKind::rustfs;
    const ServiceStatus::Phase phase = services.status(shown->id).phase;
    m_https->setVisible(objectStorage);
    m_httpsNote->setVisible(objectStorage);
    // The toggle shows the stored flag; a change takes effect through the registry.
    m_https->setChecked(shown->tlsEnabled);
    m_https->setEnabled(phase != ServiceStatus::Phase::running && phase != ServiceStatus::Phase::starting &&
                        !services.isStopping(*shown) && !services.isMaintaining(*shown));
    m_installClient->setText(m_installingClient ? QStringLiteral("Installing Client…")
                                                : QStringLiteral("Install MongoDB Client"));
    m_installClient->setEnabled(!m_installingClient);
    m_terminal->setEnabled(running);
    m_client->setEnabled(running);
    // The client program and the credentials behind the URL are read again only on a change
    // that concerns this instance; most changes of the registry are another instance's.
    if (ServiceReadKey key = ServiceReadKey::of(services, shown->id); key != m_readKey) {
        m_readKey = std::move(key);
        const bool hasClient = services.clientExecutable(*shown).has_value();
        m_installClient->setVisible(shown->kind == ServiceKind::mongodb && !hasClient);
        const QString url = services.connectionURL(*shown);
        m_url->setText(url);
        m_copyURL->setValue(url);
        m_terminal->setVisible(hasClient);
        m_client->setVisible(clientURL(services, *shown).has_value());
    }
    const QString clientText = isDashboard(shown->kind) ? QStringLiteral("Open Dashboard")
                                                        : QStringLiteral("Open in Database Client");
    m_client->setText(clientText);
    m_client->setAccessibleName(clientText);
}

void ServiceConnectionCard::openTerminal()
{
    const std::optional<ServiceInstance> shown = instance();
    if (!shown) {
        return;
    }
    OperationRunner *runner = m_runner;
    runner->launch(runner, runner->perform(QStringLiteral("Opened database terminal"),
                                           [services = m_services, projects = m_projects,
                                            instance = *shown](CancellationToken cancel) {
                                               return openClientTerminal(services, projects, instance,
                                                                         cancel);
                                           }));
}

void ServiceConnectionCard::changeHTTPS(bool enabled)
{
    const std::optional<ServiceInstance> shown = instance();
    follow();
    if (!shown) {
        return;
    }
    ServiceManager *services = m_services;
    m_runner->launch(m_runner,
                     m_runner->perform(enabled ? QStringLiteral("Enabled storage HTTPS")
                                               : QStringLiteral("Disabled storage HTTPS"),
                                       [services, enabled, instance = *shown](CancellationToken cancel) {
                                           return configureHTTPS(services, enabled, instance, cancel);
                                       }));
}

QCoro::Task<> ServiceConnectionCard::installClient()
{
    m_installingClient = true;
    follow();
    OperationRunner *runner = m_runner;
    ServiceManager *services = m_services;
    QPointer<ServiceConnectionCard> self(this);
    // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
    RunStep install = [services](CancellationToken cancel) { return installMongoClient(services, cancel); };
    QCoro::Task<> installing =
        runner->perform(QStringLiteral("Installed MongoDB client"), std::move(install));
    co_await std::move(installing);
    if (!self) {
        co_return;
    }
    m_installingClient = false;
    // The client may have come without any change of the registry.
    m_readKey.reset();
    follow();
}

void ServiceConnectionCard::openClient()
{
    const std::optional<ServiceInstance> shown = instance();
    if (!shown) {
        return;
    }
    if (const std::optional<QUrl> client = clientURL(*m_services, *shown)) {
        if (!QDesktopServices::openUrl(*client)) {
            const QString scheme =
                client->scheme().isEmpty() ? QStringLiteral("this connection") : client->scheme();
            m_runner->setError(
                QStringLiteral("Install a database client that supports ") + scheme +
                QStringLiteral(", or copy the connection details into your preferred client."));
        }
    }
}

} // namespace kiv
