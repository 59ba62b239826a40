#include "app/views/updates/UpdateRowDelegate.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/updates/UpdateItemListModel.h"

namespace kiv {

namespace {

using Indicator = UpdateItemListModel::Indicator;

/// The columns' smallest widths: component, version, status, include.
constexpr int minimumWidths[] = {145, 105, 170, Spacing::includeColumnWidth};
constexpr int componentSpacing = 2;
constexpr int versionSpacing = 3;
constexpr int statusSpacing = 4;
constexpr int statusItemSpacing = 6;
/// Between the status text and the update button: the row's spacing either side of a 4-point gap.
constexpr int buttonGap = 2 * statusItemSpacing + 4;
constexpr int wrapped = Qt::TextWordWrap | Qt::AlignLeft;

QStyle *styleOf(const QStyleOptionViewItem &option)
{
    return option.widget ? option.widget->style() : QApplication::style();
}

QFont nameFont(const QFont &base)
{
    QFont font = base;
    font.setWeight(QFont::Medium);
    return font;
}

QStyleOptionButton buttonOption(const QStyleOptionViewItem &option, const QString &text, QRect rect,
                                bool enabled)
{
    QStyleOptionButton button;
    button.direction = option.direction;
    button.fontMetrics = option.fontMetrics;
    button.palette = option.palette;
    button.rect = rect;
    button.text = text;
    button.state = QStyle::State_Raised;
    if (enabled && option.state.testFlag(QStyle::State_Enabled)) {
        button.state |= QStyle::State_Enabled;
    } else {
        button.palette.setCurrentColorGroup(QPalette::Disabled);
    }
    return button;
}

QSize indicatorSize(Indicator indicator)
{
    switch (indicator) {
    case Indicator::progress:
        return Spacing::miniProgressSize;
    case Indicator::queued:
    case Indicator::failure:
        return {Spacing::smallSymbolSize, Spacing::smallSymbolSize};
    case Indicator::none:
        break;
    }
    return {};
}

QColor colour(const QStyleOptionViewItem &option, QPalette::ColorRole role)
{
    const QPalette::ColorGroup group =
        option.state.testFlag(QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    return option.palette.color(group, role);
}

QColor statusColour(const QStyleOptionViewItem &option, const QModelIndex &index)
{
    return index.data(UpdateItemListModel::failedRole).toBool()
               ? TextStyles::toneColour(TextStyles::Tone::warning)
               : colour(option, QPalette::PlaceholderText);
}

/// An indeterminate bar: the style's groove with a block sliding to and fro, its place taken from
/// the time so that repainting the row moves it.
void paintBusy(QPainter *painter, const QStyleOptionViewItem &option, const QRect &rect)
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    QStyleOptionProgressBar groove;
    groove.direction = option.direction;
    groove.palette = option.palette;
    groove.state = option.state & QStyle::State_Enabled;
    groove.rect = rect;
    groove.minimum = 0;
    groove.maximum = 1;
    styleOf(option)->drawControl(QStyle::CE_ProgressBarGroove, &groove, painter, option.widget);
    const int block = rect.width() * 2 / 5;
    const qint64 period = UpdateRowDelegate::busyPeriod.count();
    const qint64 phase = clock.elapsed() % (2 * period);
    const qint64 travelled = phase < period ? phase : 2 * period - phase;
    const int left = rect.left() + static_cast<int>((rect.width() - block) * travelled / period);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(colour(option, QPalette::Highlight));
    const QRectF chunk(left, rect.top(), block, rect.height());
    painter->drawRoundedRect(chunk.adjusted(0.5, 0.5, -0.5, -0.5), rect.height() / 2.0, rect.height() / 2.0);
    painter->restore();
}

/// Whether the row's status detail is shown by its label rather than painted.
bool isStatusDetailOpen(const QStyleOptionViewItem &option, const QModelIndex &index)
{
    const auto *view = qobject_cast<const QAbstractItemView *>(option.widget);
    return view && view->isPersistentEditorOpen(index);
}

} // namespace

UpdateRowDelegate::Columns UpdateRowDelegate::columns(int width)
{
    int smallest = 0;
    for (const int minimum : minimumWidths) {
        smallest += minimum;
    }
    const int spare = std::max(0, width - smallest);
    Columns columns;
    int left = 0;
    for (std::size_t column = 0; column < columns.size(); ++column) {
        int columnWidth = minimumWidths[column];
        // The component and status columns grow; the component column takes an odd pixel.
        if (column == 0) {
            columnWidth += spare - spare / 2;
        } else if (column == 2) {
            columnWidth += spare / 2;
        }
        columns[column] = {left, columnWidth};
        left += columnWidth;
    }
    return columns;
}

void UpdateRowDelegate::forgetMeasurementsUnlessFor(const QFont &font) const
{
    // Progress texts change as updates run; a bounded cache forgets them now and then.
    constexpr int mostTexts = 1000;
    if (font != m_measuredFont || m_textHeights.size() > mostTexts) {
        m_measuredFont = font;
        m_textHeights.clear();
        m_buttonSizes.clear();
    }
}

int UpdateRowDelegate::wrappedHeight(const QFont &font, int width, const QString &text) const
{
    // The cache holds one font family at a time; the size tells the row's text from its captions.
    const QString key = QString::number(font.pointSizeF()) + QLatin1Char('|') + QString::number(width) +
                        QLatin1Char('|') + text;
    if (const auto known = m_textHeights.constFind(key); known != m_textHeights.cend()) {
        return *known;
    }
    const int height =
        QFontMetrics(font).boundingRect(QRect(0, 0, std::max(1, width), 1 << 20), wrapped, text).height();
    m_textHeights.insert(key, height);
    return height;
}

QSize UpdateRowDelegate::buttonSize(const QStyleOptionViewItem &option, const QString &text) const
{
    if (text.isEmpty()) {
        return {};
    }
    if (const auto known = m_buttonSizes.constFind(text); known != m_buttonSizes.cend()) {
        return *known;
    }
    const QStyleOptionButton button = buttonOption(option, text, {}, true);
    const QSize content = QFontMetrics(option.font).size(Qt::TextShowMnemonic, text);
    const QSize size =
        styleOf(option)->sizeFromContents(QStyle::CT_PushButton, &button, content, option.widget);
    m_buttonSizes.insert(text, size);
    return size;
}

UpdateRowDelegate::Geometry UpdateRowDelegate::geometry(const QStyleOptionViewItem &option,
                                                        const QModelIndex &index) const
{
    Geometry geometry;
    const Columns cells = columns(option.rect.width());
    const int top = option.rect.top() + Spacing::tableRowInset;
    const auto inner = [&](std::size_t column) {
        return QRect(option.rect.left() + cells[column].left + Spacing::tableCellInset, top,
                     cells[column].width - 2 * Spacing::tableCellInset, 0);
    };
    forgetMeasurementsUnlessFor(option.font);
    const QFontMetrics base(option.font);
    const QFontMetrics name(nameFont(option.font));
    const QFont captionFont = TextStyles::caption(option.font);
    const QFontMetrics caption(captionFont);
    int bottom = top;

    const QRect component = inner(0);
    geometry.name = QRect(component.left(), top, component.width(), name.height());
    bottom = std::max(bottom, geometry.name.y() + geometry.name.height());
    if (!index.data(UpdateItemListModel::detailRole).toString().isEmpty()) {
        geometry.detail =
            QRect(component.left(), bottom + componentSpacing, component.width(), caption.height());
        bottom = std::max(bottom, geometry.detail.y() + geometry.detail.height());
    }

    const QRect version = inner(1);
    geometry.installed = QRect(version.left(), top, version.width(), base.height());
    bottom = std::max(bottom, top + base.height());
    if (!index.data(UpdateItemListModel::availableRole).toString().isEmpty()) {
        geometry.available = QRect(version.left(), top + base.height() + versionSpacing, version.width(),
                                   std::max(Spacing::smallSymbolSize, base.height()));
        bottom = std::max(bottom, geometry.available.y() + geometry.available.height());
    }

    // The status line: indicator, text and button side by side, centred on each other.
    const QRect status = inner(2);
    const QSize indicator =
        indicatorSize(static_cast<Indicator>(index.data(UpdateItemListModel::indicatorRole).toInt()));
    const QSize button = buttonSize(option, index.data(UpdateItemListModel::updateLabelRole).toString());
    const int textLeft = status.left() + (indicator.isEmpty() ? 0 : indicator.width() + statusItemSpacing);
    const int textRight =
        status.left() + status.width() - (button.isEmpty() ? 0 : button.width() + buttonGap);
    const int textWidth = std::max(1, textRight - textLeft);
    const int textHeight =
        wrappedHeight(option.font, textWidth, index.data(UpdateItemListModel::statusRole).toString());
    const int line = std::max({textHeight, button.height(), indicator.height()});
    geometry.status = QRect(textLeft, top, textWidth, line);
    geometry.indicator = QRect(QPoint(status.left(), top + (line - indicator.height()) / 2), indicator);
    if (!button.isEmpty()) {
        geometry.button =
            QRect(QPoint(status.left() + status.width() - button.width(), top + (line - button.height()) / 2),
                  button);
    }
    bottom = std::max(bottom, top + line);
    const QString statusDetail = index.data(UpdateItemListModel::statusDetailRole).toString();
    if (!statusDetail.isEmpty()) {
        geometry.statusDetail = QRect(status.left(), top + line + statusSpacing, status.width(),
                                      wrappedHeight(captionFont, status.width(), statusDetail));
        bottom = std::max(bottom, geometry.statusDetail.y() + geometry.statusDetail.height());
    }

    // The include box or lock, centred in its column and on the status line.
    QStyle *style = styleOf(option);
    const QSize mark = index.data(UpdateItemListModel::managedOutsideRole).toBool()
                           ? QSize(Spacing::smallSymbolSize, Spacing::smallSymbolSize)
                           : QSize(style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, option.widget),
                                   style->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, option.widget));
    const int includeLeft = option.rect.left() + cells[3].left;
    geometry.include = QRect(
        QPoint(includeLeft + (cells[3].width - mark.width()) / 2, top + (line - mark.height()) / 2), mark);
    bottom = std::max(bottom, geometry.include.y() + geometry.include.height());

    geometry.height = bottom + Spacing::tableRowInset - option.rect.top();
    geometry.includeCell = QRect(includeLeft, option.rect.top(), cells[3].width, geometry.height);
    return geometry;
}

void UpdateRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const
{
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    background.icon = QIcon();
    background.features &= ~QStyleOptionViewItem::HasCheckIndicator;
    QStyle *style = styleOf(option);
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

    const Geometry geometry = this->geometry(option, index);
    const QFont caption = TextStyles::caption(option.font);
    const auto text = [&](const QFont &font, const QColor &pen, const QRect &rect, int flags,
                          const QString &shown) {
        painter->setFont(font);
        painter->setPen(pen);
        painter->drawText(rect, flags, shown);
    };
    const auto elided = [](const QFont &font, const QString &shown, int width) {
        return QFontMetrics(font).elidedText(shown, Qt::ElideRight, width);
    };
    painter->save();

    const QFont name = nameFont(option.font);
    text(name, colour(option, QPalette::Text), geometry.name, Qt::AlignLeft | Qt::AlignVCenter,
         elided(name, index.data(Qt::DisplayRole).toString(), geometry.name.width()));
    if (!geometry.detail.isEmpty()) {
        text(
            caption, colour(option, QPalette::PlaceholderText), geometry.detail,
            Qt::AlignLeft | Qt::AlignVCenter,
            elided(caption, index.data(UpdateItemListModel::detailRole).toString(), geometry.detail.width()));
    }

    text(option.font, colour(option, QPalette::Text), geometry.installed, Qt::AlignLeft | Qt::AlignVCenter,
         elided(option.font, index.data(UpdateItemListModel::installedRole).toString(),
                geometry.installed.width()));
    if (!geometry.available.isEmpty()) {
        const int symbol = Spacing::smallSymbolSize;
        const QRect arrow(geometry.available.left(), geometry.available.center().y() - symbol / 2 + 1, symbol,
                          symbol);
        Symbols::icon(QStringLiteral("arrow.right")).paint(painter, arrow);
        const QRect label = geometry.available.adjusted(symbol + 4, 0, 0, 0);
        text(option.font, colour(option, QPalette::Highlight), label, Qt::AlignLeft | Qt::AlignVCenter,
             elided(option.font, index.data(UpdateItemListModel::availableRole).toString(), label.width()));
    }

    switch (static_cast<Indicator>(index.data(UpdateItemListModel::indicatorRole).toInt())) {
    case Indicator::progress:
        paintBusy(painter, option, geometry.indicator);
        break;
    case Indicator::queued:
        Symbols::icon(QStringLiteral("clock")).paint(painter, geometry.indicator);
        break;
    case Indicator::failure:
        Symbols::icon(QStringLiteral("exclamationmark.circle")).paint(painter, geometry.indicator);
        break;
    case Indicator::none:
        break;
    }
    text(option.font, statusColour(option, index), geometry.status, wrapped | Qt::AlignVCenter,
         index.data(UpdateItemListModel::statusRole).toString());
    if (!geometry.statusDetail.isEmpty() && !isStatusDetailOpen(option, index)) {
        text(caption, statusColour(option, index), geometry.statusDetail, wrapped | Qt::AlignTop,
             index.data(UpdateItemListModel::statusDetailRole).toString());
    }
    const bool enabled = index.data(UpdateItemListModel::actionsEnabledRole).toBool();
    if (!geometry.button.isEmpty()) {
        painter->setFont(option.font);
        const QStyleOptionButton button = buttonOption(
            option, index.data(UpdateItemListModel::updateLabelRole).toString(), geometry.button, enabled);
        style->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
    }

    if (index.data(UpdateItemListModel::managedOutsideRole).toBool()) {
        Symbols::icon(QStringLiteral("lock")).paint(painter, geometry.include);
    } else {
        QStyleOptionButton box = buttonOption(option, {}, geometry.include, enabled);
        box.state &= ~QStyle::State_Raised;
        box.state |=
            index.data(Qt::CheckStateRole).toInt() == Qt::Checked ? QStyle::State_On : QStyle::State_Off;
        style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, option.widget);
    }
    painter->restore();
}

QSize UpdateRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem measured = option;
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget)) {
        measured.rect.setWidth(view->viewport()->width());
    }
    return {measured.rect.width(), geometry(measured, index).height};
}

bool UpdateRowDelegate::hasStatusDetail(const QModelIndex &index)
{
    return !index.data(UpdateItemListModel::statusDetailRole).toString().isEmpty();
}

QWidget *UpdateRowDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                         const QModelIndex &) const
{
    auto *label = plainLabel(parent);
    label->setObjectName(QStringLiteral("updatesStatusDetail"));
    // A manager's sentence is shown as it is, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setContentsMargins(0, 0, 0, 0);
    label->setFont(TextStyles::caption(option.font));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
    return label;
}

void UpdateRowDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    auto *label = static_cast<QLabel *>(editor);
    const QString detail = index.data(UpdateItemListModel::statusDetailRole).toString();
    if (label->text() != detail) {
        label->setText(detail);
    }
    TextStyles::makeWarning(label, index.data(UpdateItemListModel::failedRole).toBool());
}

void UpdateRowDelegate::setModelData(QWidget *, QAbstractItemModel *, const QModelIndex &) const {}

void UpdateRowDelegate::updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                                             const QModelIndex &index) const
{
    editor->setGeometry(geometry(option, index).statusDetail);
}

bool UpdateRowDelegate::eventFilter(QObject *, QEvent *)
{
    return false;
}

bool UpdateRowDelegate::editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                                    const QModelIndex &index)
{
    const QString id = index.data(UpdateItemListModel::idRole).toString();
    const bool enabled = index.data(UpdateItemListModel::actionsEnabledRole).toBool();
    const bool hasBox = !index.data(UpdateItemListModel::managedOutsideRole).toBool();
    const bool included = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) {
            return false;
        }
        const Geometry geometry = this->geometry(option, index);
        const QPoint at = mouse->position().toPoint();
        const bool onButton = !geometry.button.isEmpty() && geometry.button.contains(at);
        const bool onBox = hasBox && geometry.includeCell.contains(at);
        if (!onButton && !onBox) {
            return false;
        }
        // A press or double click on a control is the control's alone: it neither edits nor
        // activates the row.
        if (event->type() == QEvent::MouseButtonRelease && enabled) {
            if (onButton) {
                Q_EMIT updateRequested(id);
            } else {
                Q_EMIT inclusionRequested(id, !included);
            }
        }
        return true;
    }
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if ((key == Qt::Key_Space || key == Qt::Key_Select) && hasBox && enabled) {
            Q_EMIT inclusionRequested(id, !included);
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

bool UpdateRowDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view,
                                  const QStyleOptionViewItem &option, const QModelIndex &index)
{
    if (event->type() != QEvent::ToolTip) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    const Geometry geometry = this->geometry(option, index);
    QString tip;
    QRect area;
    if (geometry.name.contains(event->pos())) {
        tip = index.data(Qt::DisplayRole).toString();
        area = geometry.name;
    } else if (geometry.detail.contains(event->pos())) {
        tip = index.data(UpdateItemListModel::detailRole).toString();
        area = geometry.detail;
    } else if (geometry.includeCell.contains(event->pos())) {
        tip = index.data(UpdateItemListModel::includeToolTipRole).toString();
        area = geometry.includeCell;
    }
    if (tip.isEmpty()) {
        QToolTip::hideText();
        return false;
    }
    QToolTip::showText(event->globalPos(), plainToolTip(tip), view->viewport(), area);
    return true;
}

} // namespace kiv
