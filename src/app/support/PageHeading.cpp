#include "app/support/PageHeading.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"

namespace kiv {

PageHeading::PageHeading(const QString &title, const QString &subtitle, const std::optional<QString> &symbol,
                         QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    if (symbol) {
        auto *image = plainLabel(this);
        image->setObjectName(QStringLiteral("headingSymbol"));
        showSymbol(image, *symbol, Spacing::headingSymbolSize);
        row->addWidget(image, 0, Qt::AlignTop);
    }
    auto *texts = new QVBoxLayout;
    texts->setSpacing(Spacing::lineStep);
    m_title = plainLabel(title, this);
    m_title->setObjectName(QStringLiteral("headingTitle"));
    m_title->setFont(TextStyles::title(font()));
    m_subtitle = plainLabel(subtitle, this);
    m_subtitle->setObjectName(QStringLiteral("headingSubtitle"));
    m_subtitle->setFont(TextStyles::caption(font()));
    m_subtitle->setWordWrap(true);
    TextStyles::makeSecondary(m_subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    setAccessibleName(title);
}

void PageHeading::setTitle(const QString &title)
{
    m_title->setText(title);
}

void PageHeading::setSubtitle(const QString &subtitle)
{
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
}

QString PageHeading::title() const
{
    return m_title->text();
}

QString PageHeading::subtitle() const
{
    return m_subtitle->text();
}

} // namespace kiv
