#pragma once

#include <optional>

#include <QWidget>

class QLabel;

namespace kiv {

/// A manager's one sentence about what failed, shown next to the control it concerns: a warning
/// symbol and the selectable text. Hidden while there is no message.
class ErrorLine final : public QWidget
{
    Q_OBJECT
public:
    explicit ErrorLine(QWidget *parent = nullptr);

    void setMessage(const std::optional<QString> &message);
    QString message() const;

private:
    QLabel *m_text = nullptr;
};

} // namespace kiv
