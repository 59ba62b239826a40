#include "app/views/sharing/SharingConnectorSheet.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/model/AppViewState.h"
#include "app/support/ErrorLine.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/views/sharing/SharingRouteEditor.h"
#include "core/foundation/ErrorReply.h"
#include "core/sharing/TunnelManager.h"

namespace kiv {

SharingConnectorSheet::SharingConnectorSheet(const SharingView::Context &context, QWidget *parent)
    : QDialog(parent)
    , m_tunnels(context.tunnels)
    , m_state(context.viewState)
{
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("connectorSheet"),
                                            .title = QStringLiteral("Add a Cloudflare Connector"),
                                            .width = Spacing::connectorSheetWidth,
                                            .inset = Spacing::connectorSheetInset,
                                            .spacing = Spacing::connectorSheetSpacing})
                              .column;
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("connectorName"));
    m_name->setPlaceholderText(QStringLiteral("Name"));
    m_name->setAccessibleName(QStringLiteral("Name"));
    layout->addWidget(m_name);
    m_token = new QLineEdit(this);
    m_token->setObjectName(QStringLiteral("connectorToken"));
    m_token->setEchoMode(QLineEdit::Password);
    m_token->setPlaceholderText(QStringLiteral("Connector token"));
    m_token->setAccessibleName(QStringLiteral("Connector token"));
    layout->addWidget(m_token);
    layout->addWidget(
        secondaryText(QStringLiteral("Paste the token from Cloudflare’s Add a replica screen. KIV keeps a "
                                     "private local copy and never puts it in command arguments."),
                      this, false));
    m_routes = new SharingRouteEditor(*context.sites, this);
    m_routes->setObjectName(QStringLiteral("connectorRoutes"));
    layout->addWidget(m_routes);
    layout->addWidget(
        secondaryText(QStringLiteral("Associate the running sites and public hostnames configured in your "
                                     "dashboard. This list enables local stop tracking; it does not "
                                     "change or restrict Cloudflare’s remote routing."),
                      this, true));
    // A refused save tells why here too: the window's banner lies behind this modal sheet.
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("connectorError"));
    layout->addWidget(m_error);
    auto *buttons = new QHBoxLayout;
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("connectorCancel"));
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    connect(cancel, &QPushButton::clicked, this, &SharingConnectorSheet::reject);
    buttons->addWidget(cancel);
    buttons->addStretch();
    m_save = new QPushButton(QStringLiteral("Save Connector"), this);
    m_save->setObjectName(QStringLiteral("saveConnector"));
    m_save->setAccessibleName(QStringLiteral("Save Connector"));
    m_save->setDefault(true);
    connect(m_save, &QPushButton::clicked, this, &SharingConnectorSheet::save);
    buttons->addWidget(m_save);
    layout->addLayout(buttons);

    connect(m_name, &QLineEdit::textChanged, this, &SharingConnectorSheet::refresh);
    connect(m_token, &QLineEdit::textChanged, this, &SharingConnectorSheet::refresh);
    connect(m_routes, &SharingRouteEditor::routesChanged, this, &SharingConnectorSheet::refresh);
    refresh();
}

void SharingConnectorSheet::refresh()
{
    m_error->setMessage(std::nullopt);
    m_save->setEnabled(!m_name->text().isEmpty() && !m_token->text().isEmpty() &&
                       !m_routes->routes().empty());
}

void SharingConnectorSheet::reject()
{
    m_token->clear();
    QDialog::reject();
}

void SharingConnectorSheet::save()
{
    if (!m_save->isEnabled()) {
        return;
    }
    try {
        m_tunnels->importToken(m_name->text(), m_token->text(), m_routes->routes());
    } catch (...) {
        // The sentence names the fault only, never the token; everything typed stays.
        const QString sentence = errorReply(std::current_exception()).sentence;
        m_state->setError(sentence);
        m_error->setMessage(sentence);
        // Grow by the sentence's line rather than squeezing the route rows above it.
        adjustSize();
        return;
    }
    m_token->clear();
    m_state->record(QStringLiteral("Saved Cloudflare connector"), false);
    accept();
}

} // namespace kiv
