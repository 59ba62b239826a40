#pragma once

#include <optional>

#include <QWidget>

class QLabel;
class QPlainTextEdit;

namespace kiv {

/// A manager's one sentence about what failed, shown next to the control it concerns: a warning
/// symbol and the selectable text. A message that carries more than its sentence (a tool's
/// output, a log's last lines) shows its first line, with the rest behind "Details" in a box of
/// bounded height that scrolls. Hidden while there is no message.
class ErrorLine final : public QWidget
{
    Q_OBJECT
public:
    explicit ErrorLine(QWidget *parent = nullptr);

    void setMessage(const std::optional<QString> &message);
    /// The whole message, detail included.
    QString message() const;

private:
    void makeDetails();

    QLabel *m_text = nullptr;
    QWidget *m_disclosure = nullptr;
    QPlainTextEdit *m_details = nullptr; ///< made for the first message with details
    QString m_message;
};

} // namespace kiv
