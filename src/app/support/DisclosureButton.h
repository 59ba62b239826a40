#pragma once

#include <QToolButton>

namespace kiv {

/// The control that shows or hides a group's content: a flat button whose arrow points right
/// while the content is hidden and down while it shows. Only the arrow tells the states apart,
/// so an open group never looks like a pressed button. Reachable by Tab, toggled with Space.
class DisclosureButton : public QToolButton
{
    Q_OBJECT
public:
    explicit DisclosureButton(const QString &text, QWidget *parent = nullptr);

protected:
    void initStyleOption(QStyleOptionToolButton *option) const override;
};

} // namespace kiv
