#pragma once

#include <QIcon>
#include <QLabel>

namespace kiv {

/// The app's brand artwork, drawn square at a size in device-independent pixels and sharp on
/// high-density screens. Decorative: screen readers skip it unless a page gives it a name.
class BrandImage final : public QLabel
{
    Q_OBJECT
public:
    explicit BrandImage(int size, QWidget *parent = nullptr);

    /// The artwork as an icon, for the windows' title bars and task switchers.
    static QIcon icon();
};

} // namespace kiv
