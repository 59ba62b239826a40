#pragma once

#include <QWidget>

class QLabel;

namespace kiv {

/// One line under the version table while a PHP 8.6 preview is offered or installed, with
/// "Details…" opening what the preview includes and lacks.
class PHPPreviewNotice final : public QWidget
{
    Q_OBJECT
public:
    explicit PHPPreviewNotice(QWidget *parent = nullptr);

    void setVersion(const QString &version);
    const QString &version() const { return m_version; }

private:
    void showDetails();

    QString m_version;
};

} // namespace kiv
