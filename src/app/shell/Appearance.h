#pragma once

#include <QObject>
#include <QPalette>
#include <QString>

namespace kiv {

class AppViewState;

/// The app's look as the Settings window's "Appearance" chooses it: the desktop's own palette
/// ("system"), a light one or a dark one, each with the symbols of the matching icon theme.
/// Applied at once and again whenever the choice changes.
class Appearance final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Appearance)
public:
    /// `system` is the desktop's palette, taken before any choice was applied.
    Appearance(AppViewState *state, QPalette system, QObject *parent = nullptr);

    /// The palette of `choice` ("system", "light" or "dark"; anything else is "system").
    static QPalette palette(const QString &choice, const QPalette &system);
    static QPalette darkPalette();
    static QPalette lightPalette();
    /// Makes `palette` the app's, with the icon theme of its shade. In a dark palette check boxes,
    /// radio buttons and text and number fields get a window colour of their own: styles outline
    /// their box with the window colour darkened, which on a dark card is the card's own colour.
    static void applyPalette(const QPalette &palette);

private:
    void apply();

    AppViewState *m_state = nullptr; // not owned; the app outlives it
    QPalette m_system;
};

} // namespace kiv
