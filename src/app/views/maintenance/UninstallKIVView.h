#pragma once

#include <optional>

#include <QDialog>

#include "app/support/Ref.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace kiv {

class AppUninstaller;
class BusyLine;
class BusySheetLock;

/// The uninstall sheet: what uninstalling does, the one option to take KIV's data and settings
/// too, the reviewed list of exactly what goes, and the run of the app model's uninstall. While
/// it runs the sheet cannot be closed; on success the app quits, on failure the step's sentence
/// shows in red and the sheet stays open for another try.
class UninstallKIVView final : public QDialog
{
    Q_OBJECT
public:
    explicit UninstallKIVView(AppUninstaller &uninstaller, QWidget *parent = nullptr);

    bool isWorking() const;

private:
    void showReview();
    void showState();
    QCoro::Task<> uninstall();

    Ref<AppUninstaller> m_uninstaller;
    /// Held while KIV is removed: Escape and the window's close button do nothing then.
    BusySheetLock *m_lock = nullptr;
    std::optional<QString> m_error;
    /// Why the review refuses an uninstall, if it does.
    std::optional<QString> m_refusal;
    QCheckBox *m_removeData = nullptr;
    QWidget *m_dataWarning = nullptr;
    QLabel *m_review = nullptr;
    QLabel *m_errorText = nullptr;
    BusyLine *m_progress = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_uninstall = nullptr;
};

} // namespace kiv
