#pragma once

#include <optional>

#include <QDialog>

#include "app/support/Ref.h"
#include "core/terminal/TerminalIntegration.h"

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace kiv {

class RuntimeManager;

/// Puts KIV's command folder on a shell's PATH, or takes it off again, after showing exactly the
/// block that set-up writes and the file it goes into. Every file change is the terminal
/// integration's reviewed edit; the sheet only shows the review and applies it on request.
class TerminalSetupSheet final : public QDialog
{
    Q_OBJECT
public:
    explicit TerminalSetupSheet(Ref<RuntimeManager> runtimes, QWidget *parent = nullptr);

    /// The review shown now; none before the first review and after a failed one.
    const std::optional<TerminalIntegrationReview> &review() const { return m_review; }

private:
    KIVShell shell() const;
    QString root() const;
    void reload();
    void setUp();
    void remove();
    void showState();

    Ref<RuntimeManager> m_runtimes;
    std::optional<TerminalIntegrationReview> m_review;
    std::optional<QString> m_error;
    bool m_finished = false;
    QButtonGroup *m_shells = nullptr;
    QWidget *m_reviewBlock = nullptr;
    QLabel *m_file = nullptr;
    QPlainTextEdit *m_preview = nullptr;
    QLabel *m_conflicts = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_ready = nullptr;
    QLabel *m_errorText = nullptr;
    QPushButton *m_remove = nullptr;
    QPushButton *m_close = nullptr;
    QPushButton *m_primary = nullptr;
};

} // namespace kiv
