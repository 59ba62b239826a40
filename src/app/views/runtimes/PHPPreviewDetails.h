#pragma once

#include <QWidget>

namespace kiv {

/// What the preview of a PHP version includes and lacks: the content of the preview notice's
/// popover and the upper half of the install confirmation.
class PHPPreviewDetails final : public QWidget
{
    Q_OBJECT
public:
    explicit PHPPreviewDetails(const QString &version, QWidget *parent = nullptr);
};

} // namespace kiv
