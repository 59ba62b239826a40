#pragma once

#include <array>
#include <chrono>

#include <QFont>
#include <QHash>
#include <QStyledItemDelegate>

namespace kiv {

/// One component row of the Updates page, painted: the name above its detail line, the installed
/// version above the available one, the status with its indicator, update button and detail, and
/// the include box (or the lock of a component managed outside KIV). The button and the box act on
/// a click, the box on Space too. A running update's indicator moves each time its row is painted
/// again; the page repaints those rows every `busyFrame`.
///
/// A row's status detail is the one text a user may want to copy (a failure's sentence): the
/// page keeps a selectable label open over it, the row's persistent editor, for exactly the rows
/// that show one, and the delegate paints everything else around it.
class UpdateRowDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
public:
    /// The left edge and width of each of the four columns in a row `width` wide: the component
    /// and status columns share what is left over the columns' smallest widths.
    struct Column
    {
        int left = 0;
        int width = 0;
    };
    using Columns = std::array<Column, 4>;

    /// How long the busy indicator's block takes across, and how often its rows are repainted.
    static constexpr std::chrono::milliseconds busyPeriod{800};
    static constexpr std::chrono::milliseconds busyFrame{40};
    static Columns columns(int width);

    /// Where a row's parts go in the row `rect`.
    struct Geometry
    {
        QRect name;
        QRect detail;
        QRect installed;
        QRect available;
        QRect indicator;
        QRect status;
        QRect button;
        QRect statusDetail;
        QRect include;
        /// The include column's cell, which takes the box's clicks.
        QRect includeCell;
        int height = 0;
    };
    Geometry geometry(const QStyleOptionViewItem &option, const QModelIndex &index) const;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    /// Whether the row shows a status detail, and so wants its label open.
    static bool hasStatusDetail(const QModelIndex &index);
    /// The status detail's label: the caption font and the colour the row's status is painted in.
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    /// The label shows the row's text and writes nothing back.
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const override;

Q_SIGNALS:
    /// The row's "Update…" or "Retry…" button was pressed.
    void updateRequested(const QString &id);
    /// The row's include box was switched.
    void inclusionRequested(const QString &id, bool included);

protected:
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;
    /// Keys and focus reach the label as they would any label: it is never committed or closed
    /// the way an editing widget is.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    /// Measurements for the font they were taken with: the list measures every row whenever rows
    /// change and paints every shown row on each scroll step, and most rows share their texts.
    void forgetMeasurementsUnlessFor(const QFont &font) const;
    int wrappedHeight(const QFont &font, int width, const QString &text) const;
    QSize buttonSize(const QStyleOptionViewItem &option, const QString &text) const;

    mutable QFont m_measuredFont;
    mutable QHash<QString, int> m_textHeights;
    mutable QHash<QString, QSize> m_buttonSizes;
};

} // namespace kiv
