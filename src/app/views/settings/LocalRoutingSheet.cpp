#include "app/views/settings/LocalRoutingSheet.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QPushButton>

#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/views/settings/LocalRoutingView.h"

namespace kiv {

LocalRoutingSheet::LocalRoutingSheet(LocalRoutingView::Context context, QWidget *parent)
    : QDialog(parent)
{
    // The domain list reaches the sheet's edges; the title and the buttons keep the inset.
    QVBoxLayout *column = frameSheet(this, {.objectName = QStringLiteral("localRoutingSheet"),
                                            .title = QStringLiteral("Local Domains & HTTPS"),
                                            .width = Spacing::localRoutingSheetWidth,
                                            .inset = Spacing::localRoutingSheetInset,
                                            .edgeToEdge = true})
                              .column;
    setFixedHeight(Spacing::localRoutingSheetHeight);

    m_view = new LocalRoutingView(context, this);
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
