#include "app/support/MiniProgress.h"

#include <QProgressBar>

#include "app/support/Spacing.h"

namespace kiv {

QProgressBar *miniProgress(const QString &accessibleName, QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(Spacing::miniProgressSize);
    bar->setAccessibleName(accessibleName);
    return bar;
}

} // namespace kiv
