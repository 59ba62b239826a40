#pragma once

#include <QWidget>

class QComboBox;
class QHBoxLayout;

namespace kiv {

/// The row under a browser's tool bar that picks what it shows (a source, a level, a kind), inside
/// a card's padding.
class SourcePickerRow final : public QWidget
{
    Q_OBJECT
public:
    explicit SourcePickerRow(QWidget *parent);

    QHBoxLayout *row() const { return m_row; }
    /// A picker named for tests and screen readers, at most `widest` wide.
    QComboBox *addPicker(const QString &objectName, const QString &accessibleName, int widest);

private:
    QHBoxLayout *m_row = nullptr;
};

} // namespace kiv
