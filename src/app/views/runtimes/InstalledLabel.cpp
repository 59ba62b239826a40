#include "app/views/runtimes/InstalledLabel.h"

#include <QIcon>
#include <QPainter>

#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"

namespace kiv {

namespace {

constexpr int symbolGap = 4;

} // namespace

InstalledLabel::InstalledLabel(QWidget *parent)
    : QLabel(QStringLiteral("Installed"), parent)
{
    setObjectName(QStringLiteral("installedLabel"));
    setAccessibleName(QStringLiteral("Installed"));
    setFont(TextStyles::caption(font()));
    TextStyles::makeTone(this, TextStyles::Tone::success);
    // The symbol is drawn in the margin, so the text keeps its own layout and size hint.
    setContentsMargins(Spacing::smallSymbolSize + symbolGap, 0, 0, 0);
}

void InstalledLabel::paintEvent(QPaintEvent *event)
{
    QLabel::paintEvent(event);
    QPainter painter(this);
    const int size = Spacing::smallSymbolSize;
    Symbols::icon(QStringLiteral("checkmark")).paint(&painter, QRect(0, (height() - size) / 2, size, size));
}

} // namespace kiv
