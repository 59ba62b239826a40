#pragma once

#include <QWidget>

namespace kiv {

/// What the preview of a PHP version includes and lacks: the content of the preview notice's
/// popover and the upper half of the install confirmation.
class PHPPreviewDetails final : public QWidget
{
    Q_OBJECT
public:
    /// Whether the details begin with their title and introduction, or a sheet's header shows them.
    enum class Heading
    {
        included,
        omitted,
    };

    PHPPreviewDetails(const QString &version, Heading heading, QWidget *parent = nullptr);

    static QString title(const QString &version);
    static QString introduction();
};

} // namespace kiv
