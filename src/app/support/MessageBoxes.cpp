#include "app/support/MessageBoxes.h"

#include <deque>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace kiv {

namespace {

struct Script
{
    bool active = false;
    std::deque<bool> answers;
    QStringList shown;
    bool holdNext = false;
    std::function<void(bool)> held;
};

Script &script()
{
    static Script instance;
    return instance;
}

QMessageBox *makeBox(QWidget *parent, const QString &title, const QString &text)
{
    auto *box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->setWindowTitle(title);
    // Both lines may quote a name or a path from outside: never markup. The box gives its second
    // line a label of its own that guesses, so that label is made plain before it gets the text.
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    box->setInformativeText(QStringLiteral(" "));
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
    }
    box->setInformativeText(text);
    return box;
}

} // namespace

void MessageBoxes::confirm(QWidget *parent, const Confirmation &question, std::function<void(bool)> answered)
{
    Script &scripted = script();
    if (scripted.active) {
        scripted.shown << question.title + QStringLiteral(": ") + question.text;
        if (std::exchange(scripted.holdNext, false)) {
            scripted.held = std::move(answered);
            return;
        }
        bool answer = false;
        if (!scripted.answers.empty()) {
            answer = scripted.answers.front();
            scripted.answers.pop_front();
        }
        // Answered from the event loop, as a person would, never inside the caller's own call.
        QTimer::singleShot(0, [answered = std::move(answered), answer] { answered(answer); });
        return;
    }
    QMessageBox *box = makeBox(parent, question.title, question.text);
    box->setIcon(question.destructive ? QMessageBox::Warning : QMessageBox::Question);
    QPushButton *confirmButton = box->addButton(
        question.confirm, question.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    QPushButton *cancelButton = box->addButton(question.cancel, QMessageBox::RejectRole);
    box->setDefaultButton(question.destructive ? cancelButton : confirmButton);
    box->setEscapeButton(cancelButton);
    QObject::connect(box, &QMessageBox::finished, box, [box, confirmButton, answered = std::move(answered)] {
        answered(box->clickedButton() == confirmButton);
    });
    box->open();
}

void MessageBoxes::inform(QWidget *parent, const QString &title, const QString &text)
{
    Script &scripted = script();
    if (scripted.active) {
        scripted.shown << title + QStringLiteral(": ") + text;
        return;
    }
    QMessageBox *box = makeBox(parent, title, text);
    box->setIcon(QMessageBox::Information);
    box->setStandardButtons(QMessageBox::Ok);
    box->open();
}

void MessageBoxScript::script()
{
    // A fresh script: answers, boxes and a held question an earlier test left must not leak
    // into this one.
    Script &scripted = kiv::script();
    scripted.active = true;
    scripted.answers.clear();
    scripted.shown.clear();
    scripted.holdNext = false;
    scripted.held = nullptr;
}

void MessageBoxScript::answerNext(bool confirm)
{
    kiv::script().answers.push_back(confirm);
}

void MessageBoxScript::holdNext()
{
    kiv::script().holdNext = true;
}

bool MessageBoxScript::isHolding()
{
    return kiv::script().held != nullptr;
}

void MessageBoxScript::answerHeld(bool confirm)
{
    std::function<void(bool)> answered = std::exchange(kiv::script().held, nullptr);
    if (answered) {
        answered(confirm);
    }
}

QStringList MessageBoxScript::takeShown()
{
    return std::exchange(kiv::script().shown, {});
}

} // namespace kiv
