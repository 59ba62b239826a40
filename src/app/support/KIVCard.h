#pragma once

#include <QFrame>

class QLabel;
class QVBoxLayout;

namespace kiv {

/// A card: an optional title above its content, stacked leading-aligned, inside a rounded
/// background outlined in the text colour at 9 % opacity, as wide as the space offered.
class KIVCard : public QFrame
{
    Q_OBJECT
public:
    explicit KIVCard(const QString &title = {}, QWidget *parent = nullptr);

    /// Adds a row of content below the title and the rows before it.
    void addWidget(QWidget *widget);
    /// Puts a row of content at `row` (0 right below the title).
    void insertWidget(int row, QWidget *widget);
    void addLayout(QLayout *layout);
    QString title() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_layout = nullptr;
    QLabel *m_title = nullptr;
};

} // namespace kiv
