#pragma once

#include <QListView>

namespace kiv {

/// A list as tall as its rows, for a list that scrolls with the page around it: it never scrolls
/// itself, and it measures its rows again (once per turn of the event loop) when rows arrive,
/// leave or change, and when its width changes.
class FittedListView final : public QListView
{
    Q_OBJECT
public:
    explicit FittedListView(QWidget *parent = nullptr);

    void setModel(QAbstractItemModel *model) override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void scheduleFit();
    void fit();

    bool m_fitScheduled = false;
};

} // namespace kiv
