#include "app/views/ConnectDatabaseSheet.h"

#include <QDialogButtonBox>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/support/EmptyPanel.h"
#include "app/support/Symbols.h"
#include "core/externaldb/ExternalDatabaseConnection.h"

namespace kiv {

namespace {

QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QWidget *serverList(const std::vector<ExternalDatabaseConnection> &servers, QWidget *parent)
{
    if (servers.empty()) {
        return new EmptyPanel(QStringLiteral("externaldrive"), QStringLiteral("No servers found"),
                              QStringLiteral("You can enter a local port or socket manually."), parent);
    }
    auto *list = new QListWidget(parent);
    list->setAccessibleName(QStringLiteral("Database servers"));
    list->setSelectionMode(QAbstractItemView::NoSelection);
    for (const ExternalDatabaseConnection &server : servers) {
        auto *item = new QListWidgetItem(
            Symbols::icon(QStringLiteral("externaldrive")),
            server.name + QLatin1Char('\n') + server.owner + QStringLiteral(" · ") + server.endpoint(), list);
        item->setData(Qt::UserRole, server.id.toString(QUuid::WithoutBraces).toUpper());
    }
    return list;
}

} // namespace

ConnectDatabaseSheet::ConnectDatabaseSheet(const std::vector<ExternalDatabaseConnection> &servers,
                                           bool offered, QWidget *parent)
    : QDialog(parent, Qt::Sheet)
{
    // Modal to the main window only, as a sheet is; the rest of the app stays usable.
    setWindowModality(Qt::WindowModal);
    const QString heading =
        offered ? QStringLiteral("Existing Databases Found") : QStringLiteral("Bring Your Databases");
    setWindowTitle(heading);
    resize(660, 560);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(14);
    auto *title = new QLabel(heading, this);
    QFont font = title->font();
    font.setPointSizeF(18);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    layout->addWidget(title);
    layout->addWidget(caption(
        QStringLiteral("Select the servers you want to bring into KIV. You can include all of them."), this));

    auto *place = new QLabel(QStringLiteral("On This Computer"), this);
    QFont placeFont = place->font();
    placeFont.setBold(true);
    place->setFont(placeFont);
    layout->addWidget(place);
    layout->addWidget(serverList(servers, this), 1);
    layout->addWidget(
        caption(QStringLiteral("KIV will ask for connection details and database selections for each "
                               "server before importing."),
                this));

    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(offered ? QStringLiteral("Not Now") : QStringLiteral("Cancel"),
                       QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

} // namespace kiv
