#include "app/support/SearchToolBar.h"

#include <algorithm>

#include <QAction>
#include <QLineEdit>
#include <QStyle>

#include "app/support/Spacing.h"

namespace kiv {

SearchToolBar::SearchToolBar(const QString &objectName, QWidget *page)
    : QToolBar(page)
    , m_page(page)
{
    setObjectName(objectName);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setIconSize(QSize(Spacing::smallSymbolSize, Spacing::smallSymbolSize));
    keepPageMargin(this);
}

void SearchToolBar::keepPageMargin(QToolBar *bar)
{
    // The bar's own frame and item margins already part its items from the edge.
    const QStyle *style = bar->style();
    const int own = style->pixelMetric(QStyle::PM_ToolBarFrameWidth, nullptr, bar) +
                    style->pixelMetric(QStyle::PM_ToolBarItemMargin, nullptr, bar);
    const QMargins margins = bar->contentsMargins();
    bar->setContentsMargins(margins.left(), margins.top(), std::max(0, Spacing::cardPadding - own),
                            margins.bottom());
}

QLineEdit *SearchToolBar::addSearchField(const QString &objectName, const QString &placeholder)
{
    auto *spacer = new QWidget(this);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    addWidget(spacer);
    auto *field = new QLineEdit(this);
    field->setObjectName(objectName);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(placeholder);
    field->setClearButtonEnabled(true);
    field->setMaximumWidth(Spacing::searchFieldWidest);
    addWidget(field);
    // The shortcut belongs to the page, so Find works wherever the focus is on it.
    auto *find = new QAction(m_page);
    find->setObjectName(QStringLiteral("findInPage"));
    find->setShortcut(QKeySequence::Find);
    find->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(find, &QAction::triggered, field, [field] { field->setFocus(Qt::ShortcutFocusReason); });
    m_page->addAction(find);
    return field;
}

} // namespace kiv
