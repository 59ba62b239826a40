#pragma once

#include <QWidget>

class QLabel;

namespace kiv {

/// The placeholder of a page or list with nothing to show: the symbol in the secondary style, the
/// title in headline type and the description in the secondary style, centred in all the space
/// it is given and at most 360 pixels wide.
class EmptyPanel final : public QWidget
{
    Q_OBJECT
public:
    EmptyPanel(const QString &symbol, const QString &title, const QString &description,
               QWidget *parent = nullptr);

    void setTexts(const QString &title, const QString &description);
    QString title() const;
    QString description() const;

private:
    QLabel *m_title = nullptr;
    QLabel *m_description = nullptr;
};

} // namespace kiv
