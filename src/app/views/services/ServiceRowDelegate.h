#pragma once

#include "app/support/RowDelegate.h"

namespace kiv {

/// Paints a row of the services list: the kind's symbol, the name above its kind and port (or the
/// owner of an existing database), and the update indicator when a runtime update is offered;
/// and the title of a section ("Managed by KIV", "Existing Databases").
class ServiceRowDelegate final : public RowDelegate
{
    Q_OBJECT
public:
    using RowDelegate::RowDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    void paintSection(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;
};

} // namespace kiv
