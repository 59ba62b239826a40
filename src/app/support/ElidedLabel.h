#pragma once

#include <QLabel>

namespace kiv {

/// One line of text, a path or an address, shortened in the middle to the width the layout gives
/// it and lengthened again when it grows. The whole text is never lost: it is the tooltip and the
/// accessible description while shortened, and "Copy" (context menu, or the copy shortcut once
/// clicked) copies all of it, not the shortened part on screen.
class ElidedLabel final : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    void setFullText(const QString &text);
    QString fullText() const { return m_fullText; }
    /// A tooltip shown whether or not the text is shortened (the full text stands in when empty).
    void setHoverText(const QString &text);
    /// Lets a text too wide for one line break onto a second where it may (after a space or a
    /// hyphen); it is shortened only when two lines cannot hold it.
    void setWrapsOntoTwoLines(bool wraps);
    bool isElided() const;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void showFitting();
    void copyFullText() const;
    int fullWidth() const;
    bool fitsOnTwoLines(int room) const;

    QString m_fullText;
    QString m_hoverText;
    bool m_wraps = false;
};

} // namespace kiv
