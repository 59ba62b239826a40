#pragma once

#include <QString>

namespace kiv {

class AppViewState;

/// What the runtime pages start and forget: work that outlives the page, reported in the window's state.
namespace RuntimeActions {

/// Opens the folder that holds `file` in the desktop's file manager; a desktop that opens
/// nothing becomes the window's error.
void revealInFileManager(AppViewState *state, const QString &file);
/// Opens `file` with the desktop's default application for it.
void openWithDefaultApplication(AppViewState *state, const QString &file);

} // namespace RuntimeActions
} // namespace kiv
