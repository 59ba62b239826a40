#include "app/views/runtimes/RuntimeActions.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include "app/model/AppModel.h"
#include "app/support/Launch.h"

namespace kiv::RuntimeActions {

namespace {

void open(AppModel *model, const QString &path)
{
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        model->setError(
            QStringLiteral("No application opened %1. Check the desktop's default applications.").arg(path));
    }
}

} // namespace

void revealInFileManager(AppModel *model, const QString &file)
{
    // File managers are opened on a folder; the desktop offers no portable way to select a file.
    open(model, QFileInfo(file).absolutePath());
}

void openWithDefaultApplication(AppModel *model, const QString &file)
{
    open(model, file);
}

} // namespace kiv::RuntimeActions
