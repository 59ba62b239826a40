#pragma once

#include <QWidget>

namespace kiv {

/// A small rounded badge with a label; `active` draws it in the highlight colours, otherwise it is
/// outlined in the secondary style.
class StatusBadge final : public QWidget
{
    Q_OBJECT
public:
    explicit StatusBadge(const QString &label = {}, bool active = false, QWidget *parent = nullptr);

    void setLabel(const QString &label);
    void setActive(bool active);
    const QString &label() const { return m_label; }
    bool isActive() const { return m_active; }

    QSize sizeHint() const override;
    /// Draws a badge into `bounds`: the one drawing shared by this widget and the list delegates.
    static void paint(QPainter &painter, const QRectF &bounds, const QString &label, bool active,
                      const QPalette &palette, const QFont &font);
    static QSize sizeFor(const QString &label, const QFont &font);
    /// `palette` for a badge painted on a selected row: its outline and label in the highlight's
    /// text colour, an active badge filled with it, so neither fades into the highlight.
    static QPalette onSelection(const QPalette &palette);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_label;
    bool m_active = false;
};

} // namespace kiv
