#include "app/views/settings/LocalRoutingSheet.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>

#include "app/support/Spacing.h"
#include "app/support/TextStyles.h"
#include "app/views/settings/LocalRoutingView.h"

namespace kiv {

namespace {} // namespace

LocalRoutingSheet::LocalRoutingSheet(AppModel *model, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("localRoutingSheet"));
    setWindowTitle(QStringLiteral("Local Domains & HTTPS"));
    setFixedSize(Spacing::localRoutingSheetWidth, Spacing::localRoutingSheetHeight);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(Spacing::localRoutingSheetInset, Spacing::localRoutingSheetInset,
                                 Spacing::localRoutingSheetInset, Spacing::localRoutingSheetInset);
    auto *title = new QLabel(QStringLiteral("Local Domains & HTTPS"), this);
    title->setFont(TextStyles::headline(font()));
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    column->addLayout(titleRow);

    m_view = new LocalRoutingView(model, this);
    column->addWidget(m_view, 1);

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *done = buttons->addButton(QStringLiteral("Done"), QDialogButtonBox::AcceptRole);
    done->setObjectName(QStringLiteral("localRoutingDone"));
    done->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto *buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(Spacing::localRoutingSheetInset, Spacing::localRoutingSheetInset,
                                  Spacing::localRoutingSheetInset, Spacing::localRoutingSheetInset);
    buttonRow->addWidget(buttons);
    column->addLayout(buttonRow);
}

} // namespace kiv
