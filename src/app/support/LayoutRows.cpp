#include "app/support/LayoutRows.h"

#include <QLayout>
#include <QWidget>

namespace kiv {

void discardRow(QWidget *row)
{
    row->hide();
    row->setParent(nullptr);
    row->deleteLater();
}

void removeRows(QLayout *layout, int keepFirst, int keepLast)
{
    while (layout->count() > keepFirst + keepLast) {
        QLayoutItem *item = layout->takeAt(keepFirst);
        if (QWidget *widget = item->widget()) {
            discardRow(widget);
        } else if (QLayout *inner = item->layout()) {
            removeRows(inner);
        }
        delete item;
    }
}

} // namespace kiv
