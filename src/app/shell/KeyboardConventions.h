#pragma once

#include <QObject>

namespace kiv {

/// The keyboard habits every window of the app keeps, applied to each widget as it is first
/// polished so that pages and sheets built later keep them too: Tab reaches the tool buttons of a
/// page's toolbars, never stops on a scroll area that has no name of its own (its content is
/// reached instead), and Return in a sheet presses its default button even when another button
/// has the focus (Space still presses the focused one). The mouse wheel over a picker, stepper or
/// slider inside a scrolling page scrolls the page unless that control has the keyboard focus.
/// Installed on the application.
class KeyboardConventions final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(KeyboardConventions)
public:
    explicit KeyboardConventions(QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

} // namespace kiv
