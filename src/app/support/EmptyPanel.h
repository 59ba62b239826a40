#pragma once

#include <QWidget>

namespace kiv {

/// The centred placeholder of a page or list with nothing to show: a symbol, a title and a line
/// of explanation in the secondary text colour.
class EmptyPanel final : public QWidget
{
    Q_OBJECT
public:
    EmptyPanel(const QString &iconName, const QString &title, const QString &message, QWidget *parent = nullptr);
};

} // namespace kiv
