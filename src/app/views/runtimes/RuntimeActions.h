#pragma once

#include <QString>

namespace kiv {

class AppModel;

/// What the runtime pages start and forget: work that outlives the page, bound to the model.
namespace RuntimeActions {

/// Opens the folder that holds `file` in the desktop's file manager; a desktop that opens
/// nothing becomes the model's error.
void revealInFileManager(AppModel *model, const QString &file);
/// Opens `file` with the desktop's default application for it.
void openWithDefaultApplication(AppModel *model, const QString &file);

} // namespace RuntimeActions
} // namespace kiv
