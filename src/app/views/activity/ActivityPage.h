#pragma once

#include <QWidget>

class QListView;
class QStackedWidget;

namespace kiv {

class ActivityListModel;
class AppViewState;

/// The Activity page: what KIV did in this session, newest first, failed lines marked; a line
/// can be copied.
class ActivityPage final : public QWidget
{
    Q_OBJECT
public:
    explicit ActivityPage(AppViewState &state, QWidget *parent = nullptr);

    /// Copies the selected lines, oldest last, as plain text.
    void copySelection();

private:
    void showListOrEmpty();
    void showContextMenu(const QPoint &position);

    ActivityListModel *m_lines = nullptr;
    QStackedWidget *m_stack = nullptr;
    QListView *m_list = nullptr;
};

} // namespace kiv
