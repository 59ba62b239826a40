#include "app/views/activity/ActivityPage.h"

#include <algorithm>

#include <QAction>
#include <QBoxLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QListView>
#include <QMenu>
#include <QStackedWidget>

#include "app/support/EmptyPanel.h"
#include "app/support/PageHeading.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/views/activity/ActivityListModel.h"
#include "app/views/activity/ActivityRowDelegate.h"

namespace kiv {

ActivityPage::ActivityPage(AppViewState &state, QWidget *parent)
    : QWidget(parent)
    , m_lines(new ActivityListModel(state, this))
{
    setObjectName(QStringLiteral("activityPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding,
                               Spacing::pagePadding);
    layout->setSpacing(Spacing::stackSpacing);
    layout->addWidget(new PageHeading(QStringLiteral("Activity"),
                                      QStringLiteral("What KIV did in this session, newest first."),
                                      QStringLiteral("waveform.path.ecg"), this));
    m_stack = new QStackedWidget(this);
    m_list = new QListView(m_stack);
    m_list->setObjectName(QStringLiteral("activityList"));
    m_list->setAccessibleName(QStringLiteral("Activity"));
    m_list->setModel(m_lines);
    m_list->setItemDelegate(new ActivityRowDelegate(m_list));
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setUniformItemSizes(true);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QWidget::customContextMenuRequested, this, &ActivityPage::showContextMenu);
    auto *copy = new QAction(Symbols::icon(QStringLiteral("doc.on.doc")), QStringLiteral("Copy"), m_list);
    copy->setObjectName(QStringLiteral("copyActivityAction"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &ActivityPage::copySelection);
    m_list->addAction(copy);
    m_stack->addWidget(m_list);
    m_stack->addWidget(
        new EmptyPanel(QStringLiteral("waveform.path.ecg"), QStringLiteral("No Activity Yet"),
                       QStringLiteral("Starting, stopping and changing sites, runtimes and services "
                                      "is listed here."),
                       m_stack));
    layout->addWidget(m_stack, 1);
    connect(m_lines, &QAbstractItemModel::rowsInserted, this, &ActivityPage::showListOrEmpty);
    connect(m_lines, &QAbstractItemModel::rowsRemoved, this, &ActivityPage::showListOrEmpty);
    connect(m_lines, &QAbstractItemModel::modelReset, this, &ActivityPage::showListOrEmpty);
    showListOrEmpty();
}

void ActivityPage::copySelection()
{
    QModelIndexList selected = m_list->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        return;
    }
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    QStringList lines;
    for (const QModelIndex &index : selected) {
        lines << m_lines->lineText(index.row());
    }
    QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

void ActivityPage::showListOrEmpty()
{
    m_stack->setCurrentIndex(m_lines->rowCount() > 0 ? 0 : 1);
}

void ActivityPage::showContextMenu(const QPoint &position)
{
    if (!m_list->indexAt(position).isValid()) {
        return;
    }
    QMenu menu(this);
    menu.addActions(m_list->actions());
    menu.exec(m_list->viewport()->mapToGlobal(position));
}

} // namespace kiv
