#include "app/views/settings/ShortcutsSettingsView.h"

#include <QBoxLayout>
#include <QFormLayout>
#include <QGroupBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QSignalBlocker>
#include <QToolButton>

#include "app/support/ErrorLine.h"
#include "app/support/GlobalShortcuts.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "core/foundation/ErrorReply.h"

namespace kiv {

ShortcutsSettingsView::ShortcutsSettingsView(Ref<GlobalShortcuts> shortcuts, QWidget *parent)
    : QWidget(parent)
    , m_shortcuts(shortcuts)
{
    setObjectName(QStringLiteral("shortcutsSettingsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding,
                               Spacing::pagePadding);
    layout->setSpacing(Spacing::stackSpacing);
    auto *section = new QGroupBox(QStringLiteral("Keyboard Shortcuts"), this);
    auto *form = new QFormLayout(section);
    for (const GlobalShortcuts::Action &action : GlobalShortcuts::actions()) {
        auto *editor = new QKeySequenceEdit(section);
        editor->setObjectName(QStringLiteral("shortcut-") + action.name);
        editor->setAccessibleName(action.title);
        const QString name = action.name;
        connect(editor, &QKeySequenceEdit::editingFinished, this, [this, editor, name] {
            // One combination per action: the first one pressed.
            const QKeySequence pressed = editor->keySequence();
            assign(name, pressed.isEmpty() ? QString()
                                           : QKeySequence(pressed[0]).toString(QKeySequence::PortableText));
        });
        auto *clear = new QToolButton(section);
        clear->setObjectName(QStringLiteral("clearShortcut-") + action.name);
        clear->setIcon(Symbols::icon(QStringLiteral("xmark.circle.fill")));
        clear->setToolTip(QStringLiteral("Clear"));
        clear->setAccessibleName(QStringLiteral("Clear ") + action.title);
        clear->setAutoRaise(true);
        connect(clear, &QToolButton::clicked, this, [this, name] { assign(name, QString()); });
        auto *row = new QHBoxLayout;
        row->addWidget(editor, 1);
        row->addWidget(clear);
        form->addRow(action.title, row);
        m_editors.emplace(action.name, editor);
    }
    layout->addWidget(section);
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("shortcutsError"));
    layout->addWidget(m_error);
    auto *note =
        secondaryText(QStringLiteral("Click a field and press the keys to use. KIV saves these shortcuts; "
                                     "this desktop does not let apps take key presses from other "
                                     "programs, so they are not active system-wide."),
                      this, true);
    layout->addWidget(note);
    layout->addStretch(1);
    showBindings();
    m_error->setMessage(m_shortcuts->error());
}

ShortcutsSettingsView::~ShortcutsSettingsView()
{
    // A field still recording ends its recording when it loses the focus, and closing the page
    // takes the focus: end it now, while the page can still store what was pressed, and hear
    // nothing of the fields once this page's members are gone.
    if (QWidget *focused = focusWidget()) {
        focused->clearFocus();
    }
    for (const auto &[action, editor] : m_editors) {
        disconnect(editor, nullptr, this, nullptr);
    }
}

void ShortcutsSettingsView::assign(const QString &action, const QString &keys)
{
    try {
        m_shortcuts->setBinding(action, keys);
        m_error->setMessage(std::nullopt);
    } catch (...) {
        m_error->setMessage(errorReply(std::current_exception()).sentence);
    }
    // A refused combination goes back to what is stored.
    showBindings();
}

void ShortcutsSettingsView::showBindings()
{
    const std::map<QString, QString> &bindings = m_shortcuts->bindings();
    for (const auto &[action, editor] : m_editors) {
        const auto found = bindings.find(action);
        const QSignalBlocker quiet(editor);
        editor->setKeySequence(found == bindings.end()
                                   ? QKeySequence()
                                   : QKeySequence::fromString(found->second, QKeySequence::PortableText));
    }
}

} // namespace kiv
