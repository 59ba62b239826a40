#pragma once

#include <QLabel>

namespace kiv {

/// "Installed" with a check mark, in green: what a row shows when nothing is left to install.
class InstalledLabel final : public QLabel
{
    Q_OBJECT
public:
    explicit InstalledLabel(QWidget *parent = nullptr);
};

} // namespace kiv
