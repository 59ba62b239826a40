#include "app/support/ErrorLine.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>

#include "app/support/Spacing.h"
#include "app/support/Symbols.h"

namespace kiv {

ErrorLine::ErrorLine(QWidget *parent)
    : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto *symbol = new QLabel(this);
    symbol->setPixmap(Symbols::icon(QStringLiteral("exclamationmark.triangle.fill"))
                          .pixmap(Spacing::smallSymbolSize, Spacing::smallSymbolSize));
    row->addWidget(symbol, 0, Qt::AlignTop);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("errorText"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Top-aligned like the symbol, so both stay on the first line however tall the row is made.
    row->addWidget(m_text, 1, Qt::AlignTop);
    setVisible(false);
}

void ErrorLine::setMessage(const std::optional<QString> &message)
{
    m_text->setText(message.value_or(QString()));
    setAccessibleName(message.value_or(QString()));
    setVisible(message.has_value() && !message->isEmpty());
}

QString ErrorLine::message() const
{
    return m_text->text();
}

} // namespace kiv
