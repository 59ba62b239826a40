#pragma once

#include <map>

#include <QWidget>

#include "app/support/Ref.h"

class QKeySequenceEdit;
class QLabel;

namespace kiv {

class ErrorLine;
class GlobalShortcuts;

/// The Shortcuts page of the Settings window: one key combination per app action, recorded by
/// pressing it, each with a way to clear it. Every change goes through the app's global shortcuts,
/// which store them; the page shows what they hold and the sentence of a refused change.
class ShortcutsSettingsView final : public QWidget
{
    Q_OBJECT
public:
    explicit ShortcutsSettingsView(Ref<GlobalShortcuts> shortcuts, QWidget *parent = nullptr);
    ~ShortcutsSettingsView() override;

private:
    void assign(const QString &action, const QString &keys);
    void showBindings();

    Ref<GlobalShortcuts> m_shortcuts;
    std::map<QString, QKeySequenceEdit *> m_editors;
    ErrorLine *m_error = nullptr;
};

} // namespace kiv
