#include "app/support/EmptyPanel.h"

#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

namespace kiv {

EmptyPanel::EmptyPanel(const QString &iconName, const QString &title, const QString &message, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->addStretch();
    auto *symbol = new QLabel(this);
    symbol->setPixmap(QIcon::fromTheme(iconName).pixmap(40, 40));
    symbol->setAlignment(Qt::AlignCenter);
    layout->addWidget(symbol);
    auto *heading = new QLabel(title, this);
    QFont font = heading->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    auto *text = new QLabel(message, this);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(text);
    layout->addStretch();
    setAccessibleName(title);
}

} // namespace kiv
