#include "app/views/profiles/ProfileCallList.h"

#include <QEvent>

#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"

namespace kiv {

namespace {

/// Keeps a function name and its cost readable beside the other list.
constexpr int narrowest = 180;

enum Column
{
    name,
    cost,
    count,
    line,
    chevron
};

QString callCount(double count)
{
    return QLocale().toString(count, 'f', 0) + QStringLiteral(" call") +
           (count == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

ProfileCallList::ProfileCallList(const QString &title, QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::snugStep);
    setMinimumWidth(narrowest);
    auto *heading = plainLabel(title, this);
    QFont headingFont = TextStyles::caption(heading->font());
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    TextStyles::makeSecondary(heading);
    column->addWidget(heading);

    m_list = new QTreeWidget(this);
    m_list->setAccessibleName(title);
    m_list->setColumnCount(chevron + 1);
    m_list->setHeaderHidden(true);
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView *header = m_list->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(name, QHeaderView::Stretch);
    column->addWidget(m_list, 1);

    m_empty = secondaryText(QString(), this);
    m_empty->setAlignment(Qt::AlignCenter);
    column->addWidget(m_empty, 1);

    const auto choose = [this](const QTreeWidgetItem *item) {
        if (const Row *row = rowOf(item)) {
            Q_EMIT functionChosen(row->function.id());
        }
    };
    connect(m_list, &QTreeWidget::itemClicked, this, choose);
    connect(m_list, &QTreeWidget::itemActivated, this, choose);
    connect(m_list, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint &position) {
        if (const Row *row = rowOf(m_list->itemAt(position))) {
            Q_EMIT menuRequested(*row, m_list->viewport()->mapToGlobal(position));
        }
    });
    setRows({}, 0, {}, QString());
}

void ProfileCallList::setRows(const InspectorProfile &profile, int metric, std::vector<Row> rows,
                              const QString &emptyText)
{
    m_rows = std::move(rows);
    m_list->clear();
    const QFont nameFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont figures = TextStyles::caption(font());
    const auto position = static_cast<std::size_t>(metric);
    for (std::size_t index = 0; index < m_rows.size(); ++index) {
        const Row &row = m_rows[index];
        auto *item = new QTreeWidgetItem(m_list);
        item->setData(name, Qt::UserRole, static_cast<qulonglong>(index));
        item->setText(name, row.function.name);
        item->setFont(name, nameFont);
        item->setText(
            cost, profile.formatted(position < row.call.costs.size() ? row.call.costs[position] : 0, metric));
        item->setText(count, callCount(row.call.count));
        if (row.call.sourceLine) {
            item->setText(line, QStringLiteral("line %1").arg(*row.call.sourceLine));
        }
        item->setIcon(chevron, Symbols::icon(QStringLiteral("chevron.right")));
        for (const Column figure : {cost, count, line}) {
            item->setFont(figure, figures);
        }
        for (int each = 0; each <= chevron; ++each) {
            item->setToolTip(each, plainToolTip(row.function.file));
        }
    }
    showFiguresSecondary();
    m_empty->setText(m_rows.empty() ? emptyText : QString());
    m_list->setVisible(!m_rows.empty());
    m_empty->setVisible(m_rows.empty());
}

void ProfileCallList::showFiguresSecondary()
{
    const QBrush secondary = palette().brush(QPalette::PlaceholderText);
    for (int index = 0; index < m_list->topLevelItemCount(); ++index) {
        for (const Column figure : {cost, count, line}) {
            m_list->topLevelItem(index)->setForeground(figure, secondary);
        }
    }
}

void ProfileCallList::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The figures' colour is stored in each row: a switch to the other palette is applied to it.
    if (event->type() == QEvent::PaletteChange) {
        showFiguresSecondary();
    }
}

QString ProfileCallList::emptyText() const
{
    return m_empty->text();
}

const ProfileCallList::Row *ProfileCallList::rowOf(const QTreeWidgetItem *item) const
{
    if (item == nullptr) {
        return nullptr;
    }
    const auto index = item->data(name, Qt::UserRole).toULongLong();
    return index < m_rows.size() ? &m_rows[index] : nullptr;
}

} // namespace kiv
