#pragma once

#include <QLabel>

namespace kiv {

/// "Installed" led by the check-mark symbol, in green: what a row shows when nothing is left to
/// install.
class InstalledLabel final : public QLabel
{
    Q_OBJECT
public:
    explicit InstalledLabel(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace kiv
