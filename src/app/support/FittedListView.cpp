#include "app/support/FittedListView.h"

#include <QResizeEvent>

namespace kiv {

FittedListView::FittedListView(QWidget *parent)
    : QListView(parent)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setResizeMode(QListView::Adjust);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(2 * frameWidth());
}

void FittedListView::setModel(QAbstractItemModel *model)
{
    if (QAbstractItemModel *old = this->model()) {
        disconnect(old, nullptr, this, nullptr);
    }
    QListView::setModel(model);
    if (!model) {
        return;
    }
    connect(model, &QAbstractItemModel::rowsInserted, this, &FittedListView::scheduleFit);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &FittedListView::scheduleFit);
    connect(model, &QAbstractItemModel::rowsMoved, this, &FittedListView::scheduleFit);
    connect(model, &QAbstractItemModel::dataChanged, this, &FittedListView::scheduleFit);
    connect(model, &QAbstractItemModel::modelReset, this, &FittedListView::scheduleFit);
    connect(model, &QAbstractItemModel::layoutChanged, this, &FittedListView::scheduleFit);
    fit();
}

void FittedListView::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    if (event->oldSize().width() != event->size().width()) {
        // Rows may wrap differently at the new width.
        scheduleFit();
    }
}

void FittedListView::scheduleFit()
{
    if (m_fitScheduled) {
        return;
    }
    m_fitScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_fitScheduled = false;
            fit();
        },
        Qt::QueuedConnection);
}

void FittedListView::fit()
{
    int height = 2 * frameWidth();
    if (QAbstractItemModel *rows = model()) {
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        option.rect.setWidth(viewport()->width());
        for (int row = 0; row < rows->rowCount(rootIndex()); ++row) {
            const QModelIndex index = rows->index(row, modelColumn(), rootIndex());
            height += itemDelegateForIndex(index)->sizeHint(option, index).height() + 2 * spacing();
        }
    }
    if (height != this->height()) {
        setFixedHeight(height);
    }
}

} // namespace kiv
