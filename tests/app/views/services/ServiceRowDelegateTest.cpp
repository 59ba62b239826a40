// The services list's row painter on a row of its own: the update indicator sits at the row's end
// only while an update is offered and a long name is cut short before it; a row is tall enough for
// its two lines and a section title keeps the room above it empty.
#include "app/views/services/ServiceRowDelegate.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>

#include <gtest/gtest.h>

#include "app/support/Spacing.h"
#include "app/support/TextStyles.h"
#include "app/views/services/ServiceListModel.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

constexpr QSize rowSize{260, 44};

struct Row
{
    QString name;
    QString update;
    bool section = false;
};

QStyleOptionViewItem optionFor(const QSize &size)
{
    QStyleOptionViewItem option;
    option.rect = QRect(QPoint(0, 0), size);
    option.font = QApplication::font();
    option.palette = QApplication::palette();
    option.state = QStyle::State_Enabled;
    return option;
}

QImage paint(const Row &row, QSize size = rowSize)
{
    QStandardItemModel model;
    auto *item = new QStandardItem(row.name);
    item->setData(u"Redis · 6379"_s, ServiceListModel::detailRole);
    item->setData(row.update, ServiceListModel::updateRole);
    item->setData(row.section, ServiceListModel::isSectionRole);
    model.appendRow(item);
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    ServiceRowDelegate().paint(&painter, optionFor(size), model.index(0, 0));
    painter.end();
    return image;
}

/// The strip at the row's end where the update indicator goes.
QImage indicatorStrip(const QImage &row)
{
    const int width = Spacing::smallSymbolSize + 3;
    return row.copy(row.width() - width, 0, width, row.height());
}

bool blank(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != image.pixel(0, 0)) {
                return false;
            }
        }
    }
    return true;
}

TEST(ServiceRowDelegate, TheUpdateIndicatorShowsOnlyWithAnUpdateAndALongNameStopsBeforeIt)
{
    const QImage plain = paint({u"cache"_s, {}});
    const QImage offered = paint({u"cache"_s, u"Redis 7.4 is available"_s});
    EXPECT_TRUE(blank(indicatorStrip(plain)));
    EXPECT_FALSE(blank(indicatorStrip(offered)));
    EXPECT_NE(plain, offered);

    const QString longName(200, u'W');
    EXPECT_FALSE(blank(indicatorStrip(paint({longName, {}}))))
        << "without an indicator the name fills the row";
    EXPECT_EQ(indicatorStrip(paint({longName, u"Redis 7.4 is available"_s})), indicatorStrip(offered))
        << "the name is cut short before the indicator";
}

TEST(ServiceRowDelegate, ARowFitsItsTwoLinesAndASectionTitleKeepsRoomAbove)
{
    QStandardItemModel model;
    auto *service = new QStandardItem(u"cache"_s);
    auto *section = new QStandardItem(u"Managed by KIV"_s);
    section->setData(true, ServiceListModel::isSectionRole);
    model.appendRow(service);
    model.appendRow(section);
    const ServiceRowDelegate delegate;
    const QStyleOptionViewItem option = optionFor(rowSize);
    const int lines = QFontMetrics(TextStyles::headline(option.font)).height() +
                      QFontMetrics(TextStyles::caption(option.font)).height();
    EXPECT_GE(delegate.sizeHint(option, model.index(0, 0)).height(), lines);
    EXPECT_LT(delegate.sizeHint(option, model.index(1, 0)).height(),
              delegate.sizeHint(option, model.index(0, 0)).height());

    const QImage title = paint({u"Managed by KIV"_s, {}, true}, delegate.sizeHint(option, model.index(1, 0)));
    EXPECT_FALSE(blank(title));
    EXPECT_TRUE(blank(title.copy(0, 0, title.width(), 8))) << "the title does not sit on the row before";
}

} // namespace
} // namespace kiv
