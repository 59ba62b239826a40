#pragma once

#include <optional>

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kiv {

/// The line long work shows while it runs: what it does, a progress bar (indeterminate unless a
/// percentage is known) and, where the work can be cancelled, a Cancel button.
class BusyLine final : public QWidget
{
    Q_OBJECT
public:
    explicit BusyLine(QWidget *parent = nullptr);

    /// Shows the line with `text`; hides it for an empty text.
    void setText(const QString &text);
    /// A percentage from 0 to 100, or none for an indeterminate bar.
    void setProgress(std::optional<int> percent);
    void setCancellable(bool cancellable);
    /// A text longer than the line's width goes on over more lines instead of widening the line.
    void setWordWrap(bool wrap);
    QString text() const;

Q_SIGNALS:
    void cancelRequested();

private:
    QLabel *m_text = nullptr;
    QProgressBar *m_bar = nullptr;
    QPushButton *m_cancel = nullptr;
};

} // namespace kiv
