#include "app/views/mail/MailConnectionSheet.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/support/CopyButton.h"
#include "app/support/TextStyles.h"

namespace kiv {

MailConnectionSheet::MailConnectionSheet(const QString &configuration, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("mailConnectionSheet"));
    setWindowTitle(QStringLiteral("Connection Details"));
    setFixedWidth(520);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(20);
    auto *title = new QLabel(QStringLiteral("Connect your application"), this);
    title->setFont(TextStyles::title(title->font()));
    column->addWidget(title);
    auto *explanation =
        new QLabel(QStringLiteral("Add these values to your local Laravel .env file. The application "
                                  "name becomes its inbox when SMTP authentication is enabled."),
                   this);
    explanation->setWordWrap(true);
    TextStyles::makeSecondary(explanation);
    column->addWidget(explanation);
    auto *box = new QFrame(this);
    box->setFrameShape(QFrame::StyledPanel);
    box->setBackgroundRole(QPalette::AlternateBase);
    box->setAutoFillBackground(true);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(16, 16, 16, 16);
    auto *snippet = new QLabel(configuration, box);
    snippet->setObjectName(QStringLiteral("mailConfiguration"));
    snippet->setTextFormat(Qt::PlainText);
    snippet->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    snippet->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    row->addWidget(snippet, 1, Qt::AlignTop);
    auto *copy = new CopyButton(configuration, box);
    copy->setObjectName(QStringLiteral("copyMailConfiguration"));
    row->addWidget(copy, 0, Qt::AlignTop);
    column->addWidget(box);
    auto *note =
        new QLabel(QStringLiteral("After changing .env, clear Laravel’s cached configuration if needed "
                                  "with php artisan config:clear."),
                   this);
    note->setWordWrap(true);
    TextStyles::makeSecondary(note);
    column->addWidget(note);
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *done = buttons->addButton(QStringLiteral("Done"), QDialogButtonBox::AcceptRole);
    done->setObjectName(QStringLiteral("mailConnectionDone"));
    done->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    column->addWidget(buttons);
}

} // namespace kiv
