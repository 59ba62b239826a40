#pragma once

#include <QDialog>

namespace kiv {

/// The confirmation before a PHP 8.6 preview is queued: what the preview lacks, Cancel and
/// "Install PHP 8.6 Preview". Deletes itself when closed.
class PHPPreviewInstallSheet final : public QDialog
{
    Q_OBJECT
public:
    explicit PHPPreviewInstallSheet(const QString &version, QWidget *parent = nullptr);

Q_SIGNALS:
    /// The user confirmed; the sheet has closed.
    void installRequested();
};

} // namespace kiv
