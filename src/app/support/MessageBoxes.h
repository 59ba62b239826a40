#pragma once

#include <functional>

#include <QString>
#include <QStringList>

class QWidget;

namespace kiv {

/// A question with the words of its buttons.
struct Confirmation
{
    QString title;
    QString text;
    /// The button that goes ahead.
    QString confirm;
    QString cancel = QStringLiteral("Cancel");
    /// The confirming button removes or ends something.
    bool destructive = false;
};

/// The one way the window asks and tells through a message box, so that a test can give the next
/// answer instead of a person. Boxes are window-modal over `parent` and never block the caller.
namespace MessageBoxes {

/// Asks `question`; `answered` gets true when the user chose the confirming button, false when the
/// box was cancelled. Called once, later, on the main thread.
void confirm(QWidget *parent, const Confirmation &question, std::function<void(bool)> answered);
/// Shows a notice with an OK button.
void inform(QWidget *parent, const QString &title, const QString &text);

} // namespace MessageBoxes

/// The test seam: once `script` has been called (which also drops what an earlier script left),
/// no box appears; each question takes the next scripted answer (a cancel when none is left) and
/// every box shown is recorded.
namespace MessageBoxScript {

void script();
void answerNext(bool confirm);
/// The next question stays open until `answerHeld`, so a test can act while it is shown.
void holdNext();
bool isHolding();
void answerHeld(bool confirm);
/// "TITLE: TEXT" of every box shown since the last call, oldest first.
QStringList takeShown();

} // namespace MessageBoxScript
} // namespace kiv
