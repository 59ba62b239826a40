#include "app/views/runtimes/PHPPreviewInstallSheet.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QFrame>
#include <QPushButton>

#include "app/support/Divider.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/views/runtimes/PHPPreviewDetails.h"

namespace kiv {

PHPPreviewInstallSheet::PHPPreviewInstallSheet(const QString &version, QWidget *parent)
    : QDialog(parent)
{
    setAttribute(Qt::WA_DeleteOnClose);
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("previewInstallSheet"),
                                            .title = PHPPreviewDetails::title(version),
                                            .width = Spacing::previewInstallSheetWidth,
                                            .inset = Spacing::previewInstallSheetInset,
                                            .spacing = Spacing::groupStep,
                                            .subtitle = PHPPreviewDetails::introduction()})
                              .column;
    layout->addWidget(new PHPPreviewDetails(version, PHPPreviewDetails::Heading::omitted, this));
    auto *divider = new Divider(this);
    layout->addWidget(divider);
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelPreviewInstall"));
    QPushButton *install =
        buttons->addButton(QStringLiteral("Install PHP 8.6 Preview"), QDialogButtonBox::AcceptRole);
    install->setObjectName(QStringLiteral("confirmPreviewInstall"));
    install->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        accept();
        Q_EMIT installRequested();
    });
    layout->addWidget(buttons);
}

} // namespace kiv
