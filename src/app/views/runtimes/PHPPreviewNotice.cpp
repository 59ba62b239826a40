#include "app/views/runtimes/PHPPreviewNotice.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"
#include "app/views/runtimes/PHPPreviewDetails.h"

namespace kiv {

namespace {} // namespace

PHPPreviewNotice::PHPPreviewNotice(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("previewNotice"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::snugStep);
    auto *symbol = smallSymbol(QStringLiteral("info.circle"), this);
    layout->addWidget(symbol);
    auto *text = secondaryLine(QStringLiteral("PHP 8.6 preview has limited extension support."), this);
    layout->addWidget(text);
    auto *details = new QPushButton(QStringLiteral("Details…"), this);
    details->setObjectName(QStringLiteral("previewDetailsButton"));
    details->setFlat(true);
    details->setFont(TextStyles::caption(details->font()));
    details->setAccessibleName(QStringLiteral("PHP 8.6 preview compatibility details"));
    connect(details, &QPushButton::clicked, this, &PHPPreviewNotice::showDetails);
    layout->addWidget(details);
    layout->addStretch(1);
}

void PHPPreviewNotice::setVersion(const QString &version)
{
    m_version = version;
}

void PHPPreviewNotice::showDetails()
{
    auto *popover = new QFrame(this, Qt::Popup);
    popover->setObjectName(QStringLiteral("previewDetailsPopover"));
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setFrameShape(QFrame::StyledPanel);
    popover->setFixedWidth(Spacing::previewPopoverWidth);
    auto *layout = new QVBoxLayout(popover);
    layout->setContentsMargins(Spacing::popoverInset, Spacing::popoverInset, Spacing::popoverInset,
                               Spacing::popoverInset);
    layout->addWidget(new PHPPreviewDetails(m_version, PHPPreviewDetails::Heading::included, popover));
    popover->adjustSize();
    popover->move(mapToGlobal(QPoint(0, height())));
    popover->show();
}

} // namespace kiv
