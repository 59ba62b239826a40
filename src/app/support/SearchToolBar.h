#pragma once

#include <QToolBar>

class QLineEdit;

namespace kiv {

/// The tool bar of a browser page: its actions with their text beside small symbols, and at its
/// trailing end the search field that the Find shortcut of the page focuses.
class SearchToolBar final : public QToolBar
{
    Q_OBJECT
public:
    /// `page` is the page whose Find shortcut leads to the field; the bar belongs to it.
    SearchToolBar(const QString &objectName, QWidget *page);

    /// Ends the bar with the search field, pushed to the trailing edge; its placeholder is also
    /// what a screen reader announces.
    QLineEdit *addSearchField(const QString &objectName, const QString &placeholder);

    /// Ends `bar`'s last item as far from the page's trailing edge as the page's other controls.
    static void keepPageMargin(QToolBar *bar);

private:
    QWidget *m_page = nullptr;
};

} // namespace kiv
