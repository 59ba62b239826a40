#pragma once

#include <QMargins>
#include <QScrollArea>

#include "app/support/Spacing.h"

class QVBoxLayout;

namespace kiv {

/// How a scrolling page lays out its content: the space between its rows, its inset from the
/// edges, and when each scroll bar shows.
struct ScrollingPageSetup
{
    int spacing = Spacing::stackSpacing;
    QMargins margins{Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding};
    Qt::ScrollBarPolicy vertical = Qt::ScrollBarAsNeeded;
    Qt::ScrollBarPolicy horizontal = Qt::ScrollBarAsNeeded;
};

/// A page whose content scrolls: a frameless scroll area that keeps its content as wide as the
/// viewport (and at least as tall), and a column inside the page margins that the page fills
/// from the top. A page that wants its rows kept at the top ends the column with a stretch.
class ScrollingPage : public QScrollArea
{
    Q_OBJECT
public:
    using Setup = ScrollingPageSetup;

    explicit ScrollingPage(const Setup &setup, QWidget *parent = nullptr);

    /// Makes the whole of `host` a scrolling page: a margin-less layout of `host` that holds it.
    static ScrollingPage *fill(QWidget *host, const Setup &setup);

    /// The widget the rows belong to, and its column.
    QWidget *content() const { return m_content; }
    QVBoxLayout *column() const { return m_column; }

private:
    QWidget *m_content = nullptr;
    QVBoxLayout *m_column = nullptr;
};

} // namespace kiv
