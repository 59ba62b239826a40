#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace kiv {

/// One labelled row of a detail pane: the title in the secondary style in a column of its own,
/// then the row's content.
class DetailRow final : public QWidget
{
    Q_OBJECT
public:
    explicit DetailRow(const QString &title, QWidget *content = nullptr, QWidget *parent = nullptr);

    void addWidget(QWidget *widget, int stretch = 0);
    QString title() const;

private:
    QHBoxLayout *m_layout = nullptr;
    QLabel *m_title = nullptr;
};

} // namespace kiv
