#pragma once

#include <QDialog>

namespace kiv {

class AppModel;

/// Edits the four PHP settings every managed PHP version inherits unless it sets its own.
class PHPGlobalDefaultsSheet final : public QDialog
{
    Q_OBJECT
public:
    explicit PHPGlobalDefaultsSheet(AppModel *model, QWidget *parent = nullptr);

private:
    AppModel *m_model = nullptr; // not owned
};

} // namespace kiv
