#include "app/support/SearchToolBar.h"

#include <QAction>
#include <QLineEdit>

#include "app/support/Spacing.h"

namespace kiv {

SearchToolBar::SearchToolBar(const QString &objectName, QWidget *page)
    : QToolBar(page)
    , m_page(page)
{
    setObjectName(objectName);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setIconSize(QSize(Spacing::smallSymbolSize, Spacing::smallSymbolSize));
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
