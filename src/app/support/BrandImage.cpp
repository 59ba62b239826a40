#include "app/support/BrandImage.h"

namespace kiv {

namespace {

const QString artwork = QStringLiteral(":/kiv/brand/KIVBrand.svg");

} // namespace

BrandImage::BrandImage(int size, QWidget *parent)
    : QLabel(parent)
{
    setObjectName(QStringLiteral("brandImage"));
    setFixedSize(size, size);
    setPixmap(icon().pixmap(QSize(size, size), devicePixelRatioF()));
    setAccessibleName(QString());
}

QIcon BrandImage::icon()
{
    return QIcon(artwork);
}

} // namespace kiv
