#include "app/views/mail/MailConnectionSheet.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/support/CopyButton.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"

namespace kiv {

MailConnectionSheet::MailConnectionSheet(const QString &configuration, QWidget *parent)
    : QDialog(parent)
{
    QVBoxLayout *column = frameSheet(this, {.objectName = QStringLiteral("mailConnectionSheet"),
                                            .title = QStringLiteral("Connection Details"),
                                            .width = Spacing::mailConnectionSheetWidth,
                                            .inset = Spacing::mailConnectionSheetInset,
                                            .spacing = Spacing::mailConnectionSheetSpacing,
                                            .heading = QStringLiteral("Connect your application")})
                              .column;
    auto *explanation =
        secondaryText(QStringLiteral("Add these values to your local Laravel .env file. The application "
                                     "name becomes its inbox when SMTP authentication is enabled."),
                      this);
    column->addWidget(explanation);
    auto *box = new QFrame(this);
    box->setFrameShape(QFrame::StyledPanel);
    box->setBackgroundRole(QPalette::AlternateBase);
    box->setAutoFillBackground(true);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(Spacing::panelInset, Spacing::panelInset, Spacing::panelInset,
                            Spacing::panelInset);
    QLabel *snippet = codeText(configuration, box);
    snippet->setObjectName(QStringLiteral("mailConfiguration"));
    snippet->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    row->addWidget(snippet, 1, Qt::AlignTop);
    auto *copy = new CopyButton(configuration, box);
    copy->setObjectName(QStringLiteral("copyMailConfiguration"));
    row->addWidget(copy, 0, Qt::AlignTop);
    column->addWidget(box);
    auto *note =
        secondaryText(QStringLiteral("After changing .env, clear Laravel’s cached configuration if needed "
                                     "with php artisan config:clear."),
                      this);
    column->addWidget(note);
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *done = buttons->addButton(QStringLiteral("Done"), QDialogButtonBox::AcceptRole);
    done->setObjectName(QStringLiteral("mailConnectionDone"));
    done->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    column->addWidget(buttons);
}

} // namespace kiv
