#include "app/views/runtimes/RuntimeActions.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include "app/model/AppViewState.h"
#include "app/support/Launch.h"

namespace kiv::RuntimeActions {

namespace {

void open(AppViewState *state, const QString &path)
{
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        state->setError(
            QStringLiteral("No application opened %1. Check the desktop's default applications.").arg(path));
    }
}

} // namespace

void revealInFileManager(AppViewState *state, const QString &file)
{
    // File managers are opened on a folder; the desktop offers no portable way to select a file.
    open(state, QFileInfo(file).absolutePath());
}

void openWithDefaultApplication(AppViewState *state, const QString &file)
{
    open(state, file);
}

} // namespace kiv::RuntimeActions
