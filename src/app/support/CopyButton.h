#pragma once

#include <QToolButton>

class QTimer;

namespace kiv {

/// A borderless button that puts its value on the clipboard as plain text, then shows a check
/// mark ("Copied") for 1.5 seconds before it reads "Copy" again.
class CopyButton final : public QToolButton
{
    Q_OBJECT
public:
    explicit CopyButton(const QString &value = {}, QWidget *parent = nullptr);

    void setValue(const QString &value);
    const QString &value() const { return m_value; }
    bool isShowingConfirmation() const;

private:
    void copy();
    void showCopy();

    QString m_value;
    QTimer *m_confirmation = nullptr;
};

} // namespace kiv
