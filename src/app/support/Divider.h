#pragma once

#include <QFrame>

namespace kiv {

/// A thin horizontal rule between the sections of a page, a list or a sheet, drawn in the text
/// colour at low opacity like a card's outline so it reads alike on light and dark palettes
/// (a plain frame line is drawn in full text colour and a sunken one in the style's own shades).
class Divider final : public QFrame
{
    Q_OBJECT
public:
    explicit Divider(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace kiv
