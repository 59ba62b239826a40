#pragma once

#include <memory>

#include <QPointer>
#include <QWidget>

#include "app/support/Ref.h"
#include "core/php/PHPExtensionInfo.h"
#include "core/software/RuntimeInstallation.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kiv {

class PHPSettingsSheet;
class PHPExtensionManager;

/// The Extensions tab of a runtime's PHP settings: the runtime's extensions, filtered by name,
/// each switched on or off, removed when KIV added it; intl and sodium offered when missing; a
/// `.so` file imported or the Redis extension built. Every change is the sheet's one operation.
class PHPExtensionsTab final : public QWidget
{
    Q_OBJECT
public:
    PHPExtensionsTab(PHPSettingsSheet &sheet, std::shared_ptr<PHPExtensionManager> extensions,
                     RuntimeInstallation installation, QWidget *parent = nullptr);

    /// Redraws the list and the enabled states; `operationRunning`: the sheet's operation runs.
    void refresh(bool busy, bool operationRunning);

private:
    /// Whether `current` lists the same rows as `shown`, whatever their switches say.
    static bool hasSameRows(const std::vector<PHPExtensionInfo> &shown,
                            const std::vector<PHPExtensionInfo> &current);
    void rebuildRows();
    void updateSwitches();
    void updateEnabled();
    QWidget *missingRow(const QString &name);
    QWidget *extensionRow(const PHPExtensionInfo &extension);
    void importExtension();
    bool matchesFilter(const QString &name) const;

    Ref<PHPSettingsSheet> m_sheet; // our parent's parent
    std::shared_ptr<PHPExtensionManager> m_extensions;
    RuntimeInstallation m_installation;
    QLineEdit *m_filter = nullptr;
    QPushButton *m_add = nullptr;
    QAction *m_installRedis = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_hint = nullptr;
    std::vector<PHPExtensionInfo> m_shown;
    QString m_shownFilter;
    bool m_built = false;
    bool m_busy = false;
    QPointer<QWidget> m_returnFocus;
};

} // namespace kiv
