#pragma once

#include <vector>

#include <QWidget>

#include "app/views/runtimes/RuntimesContext.h"
#include "core/foundation/CancellationToken.h"
#include "core/runtimes/RuntimeVersionLine.h"

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace kiv {

class PHPPreviewNotice;
class RuntimeExternalInstallations;
class RuntimeLineControls;
class RuntimeOperationStatus;
class RuntimeTools;

/// The page of one runtime family (PHP, Node.js or Bun): its versions by release line with their
/// offers and actions, the queue's status line, the runtimes found outside the data root, how
/// often the catalogues are checked, the PHP defaults and tools, and the terminal set-up. It
/// keeps view state only and follows the managers' change signals.
class RuntimesPage final : public QWidget
{
    Q_OBJECT
public:
    using Context = RuntimesContext;

    RuntimesPage(Context context, RuntimeFamily family, QWidget *parent = nullptr);

    RuntimeFamily family() const { return m_family; }
    /// The lines the table shows now: the family's lines narrowed by the filter.
    std::vector<RuntimeVersionLine> lines() const;
    /// The available updates that are not pre-releases, in the manager's order.
    std::vector<RuntimeRelease> stableUpdates() const;
    /// PHP only: the first PHP 8.6 pre-release version of the lines, offer before installation.
    std::optional<QString> previewVersion() const;

    /// Opens the PHP settings sheet of `installation`.
    void showSettings(const RuntimeInstallation &installation);
    void showPHPDefaults();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QWidget *makeVersionBlock();
    QWidget *makeHeaderRow();
    QWidget *makeFrequencyRow();
    QWidget *makePHPDefaultsRow();
    QWidget *makeTerminalSection();
    void followModel();
    void rebuildRows(const std::vector<RuntimeVersionLine> &lines);
    void updateControls();
    void updateStable();

    RuntimesContext m_context;
    RuntimeFamily m_family;
    QLineEdit *m_filter = nullptr;
    QPushButton *m_updateStable = nullptr;
    QPushButton *m_check = nullptr;
    QWidget *m_table = nullptr;
    QGridLayout *m_grid = nullptr;
    QLabel *m_empty = nullptr;
    std::vector<RuntimeVersionLine> m_shownLines;
    std::vector<QWidget *> m_rowWidgets;
    std::vector<RuntimeLineControls *> m_rowControls;
    RuntimeOperationStatus *m_status = nullptr;
    PHPPreviewNotice *m_preview = nullptr;
    QLabel *m_error = nullptr;
    RuntimeExternalInstallations *m_external = nullptr;
    QComboBox *m_frequency = nullptr;
    QPushButton *m_configureDefaults = nullptr;
    RuntimeTools *m_tools = nullptr;
    CancellationToken m_appearance;
};

} // namespace kiv
