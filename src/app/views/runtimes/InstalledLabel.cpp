#include "app/views/runtimes/InstalledLabel.h"

#include "app/support/TextStyles.h"

namespace kiv {

InstalledLabel::InstalledLabel(QWidget *parent)
    : QLabel(QStringLiteral("✓ Installed"), parent)
{
    setObjectName(QStringLiteral("installedLabel"));
    setAccessibleName(QStringLiteral("Installed"));
    setFont(TextStyles::caption(font()));
    TextStyles::makeTone(this, TextStyles::Tone::success);
}

} // namespace kiv
