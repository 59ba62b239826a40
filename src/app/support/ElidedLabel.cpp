#include "app/support/ElidedLabel.h"

#include <cmath>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTextLayout>

#include "app/support/TextLabels.h"

namespace kiv {

namespace {

// Enough for an ellipsis and a few characters either side; the layout decides the rest.
constexpr int smallestWidth = 60;

} // namespace

ElidedLabel::ElidedLabel(QWidget *parent)
    : QLabel(parent)
{
    // What it shows comes from outside (a project's name, a path): markup in it is text.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setFocusPolicy(Qt::ClickFocus);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString &text)
{
    if (m_fullText == text && !QLabel::text().isEmpty()) {
        return;
    }
    m_fullText = text;
    updateGeometry();
    showFitting();
}

void ElidedLabel::setHoverText(const QString &text)
{
    m_hoverText = text;
    showFitting();
}

void ElidedLabel::setWrapsOntoTwoLines(bool wraps)
{
    m_wraps = wraps;
    setWordWrap(wraps);
    updateGeometry();
    showFitting();
}

bool ElidedLabel::isElided() const
{
    return QLabel::text() != m_fullText;
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {std::min(smallestWidth, QLabel::sizeHint().width()), QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    return {fullWidth() + margins.left() + margins.right() + 2 * margin(), QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    showFitting();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        showFitting();
    }
}

void ElidedLabel::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copy = menu.addAction(QStringLiteral("Copy"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(!m_fullText.isEmpty());
    if (menu.exec(event->globalPos()) == copy) {
        copyFullText();
    }
}

void ElidedLabel::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copyFullText();
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

void ElidedLabel::showFitting()
{
    const int room = contentsRect().width() - 2 * margin();
    const QString shown = fullWidth() <= room || (m_wraps && fitsOnTwoLines(room))
                              ? m_fullText
                              : fontMetrics().elidedText(m_fullText, Qt::ElideMiddle, std::max(room, 0));
    QLabel::setText(shown);
    const bool elided = shown != m_fullText;
    setToolTip(plainToolTip(!m_hoverText.isEmpty() ? m_hoverText : elided ? m_fullText : QString()));
    setAccessibleDescription(elided ? m_fullText : QString());
}

int ElidedLabel::fullWidth() const
{
    // Rounded up: glyph advances are fractional, and a text one pixel short is shortened.
    return static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(m_fullText)));
}

bool ElidedLabel::fitsOnTwoLines(int room) const
{
    if (room <= 0) {
        return false;
    }
    QTextLayout layout(m_fullText, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    bool fits = true;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room);
        // A piece with no break in it wider than the room runs past it.
        fits = fits && ++lines <= 2 && line.naturalTextWidth() <= room;
    }
    layout.endLayout();
    return fits;
}

void ElidedLabel::copyFullText() const
{
    if (!m_fullText.isEmpty()) {
        QGuiApplication::clipboard()->setText(m_fullText);
    }
}

} // namespace kiv
