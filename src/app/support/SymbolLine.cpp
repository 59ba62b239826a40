#include "app/support/SymbolLine.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>

#include "app/support/Spacing.h"
#include "app/support/Symbols.h"

namespace kiv {

QWidget *symbolLine(const QString &symbol, QLabel *text, QWidget *parent)
{
    auto *line = new QWidget(parent);
    auto *row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(smallSymbol(symbol, line), 0, Qt::AlignTop);
    text->setParent(line);
    text->setWordWrap(true);
    row->addWidget(text, 1);
    return line;
}

QLabel *smallSymbol(const QString &symbol, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(Symbols::icon(symbol).pixmap(Spacing::smallSymbolSize));
    return label;
}

} // namespace kiv
