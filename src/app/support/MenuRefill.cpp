#include "app/support/MenuRefill.h"

#include <QMenu>
#include <QVariant>

namespace kiv {

namespace {

constexpr const char *signatureProperty = "kivMenuSignature";

} // namespace

void refillMenu(QMenu *menu, const QString &signature, const std::function<void(QMenu *)> &fill)
{
    const QVariant filled = menu->property(signatureProperty);
    if (filled.isValid() && filled.toString() == signature) {
        return;
    }
    menu->clear();
    fill(menu);
    menu->setProperty(signatureProperty, signature);
}

} // namespace kiv
