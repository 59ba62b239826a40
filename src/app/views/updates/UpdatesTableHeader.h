#pragma once

#include <array>

#include <QWidget>

class QLabel;

namespace kiv {

/// The column titles above the Updates page's component rows, placed on the rows' own columns.
class UpdatesTableHeader final : public QWidget
{
    Q_OBJECT
public:
    explicit UpdatesTableHeader(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    std::array<QLabel *, 4> m_titles{};
};

} // namespace kiv
