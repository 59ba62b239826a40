#pragma once

#include <QImage>
#include <QListView>
#include <QPainter>
#include <QRect>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>

namespace kiv::test {

/// Paints one row of `delegate` on a canvas with room below and to the right of the row, so a
/// test can see any ink that falls outside the row it was given.
class RowCanvas
{
public:
    static constexpr QRgb untouched = 0xffff00ff;

    explicit RowCanvas(QSize row)
        : m_row(QPoint(0, 0), row)
        , m_image(row + QSize(200, 200), QImage::Format_ARGB32)
    {
        m_image.fill(untouched);
        m_view.resize(row);
    }

    QStyleOptionViewItem option() const
    {
        QStyleOptionViewItem option;
        option.initFrom(&m_view);
        option.widget = &m_view;
        option.rect = m_row;
        option.state = QStyle::State_Enabled;
        return option;
    }

    void paint(const QStyledItemDelegate &delegate, const QModelIndex &index)
    {
        QPainter painter(&m_image);
        delegate.paint(&painter, option(), index);
    }

    /// The smallest rectangle holding every painted pixel.
    QRect ink() const
    {
        QRect box;
        for (int y = 0; y < m_image.height(); ++y) {
            for (int x = 0; x < m_image.width(); ++x) {
                if (m_image.pixel(x, y) != untouched) {
                    box |= QRect(x, y, 1, 1);
                }
            }
        }
        return box;
    }

    bool hasInk(const QRect &band) const
    {
        for (int y = band.top(); y <= band.bottom(); ++y) {
            for (int x = band.left(); x <= band.right(); ++x) {
                if (m_image.pixel(x, y) != untouched) {
                    return true;
                }
            }
        }
        return false;
    }

    const QRect &row() const { return m_row; }

private:
    QRect m_row;
    QImage m_image;
    QListView m_view;
};

} // namespace kiv::test
