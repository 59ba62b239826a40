#pragma once

#include <optional>
#include <vector>

#include <QObject>
#include <QUuid>

#include "app/support/PickerItems.h"

class QComboBox;
class QWidget;

namespace kiv {

/// The PHP site and runtime a tool page works on: its runtime picker, its site pickers (one or
/// more, all showing the same site), and what the user chose in them. Nothing chosen, the page
/// works on its own default; a site chosen anew brings its own runtime back until a runtime is
/// picked again.
class PhpTargetPicker final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PhpTargetPicker)
public:
    explicit PhpTargetPicker(QObject *parent);

    /// The runtime picker, named `objectName` for tests and `accessibleName` for screen readers.
    QComboBox *makeRuntimePicker(const QString &objectName, const QString &accessibleName, QWidget *parent);
    /// A site picker, announced as "Site".
    QComboBox *makeSitePicker(const QString &objectName, QWidget *parent);

    const std::optional<QUuid> &chosenSite() const { return m_site; }
    const std::optional<QString> &chosenRuntime() const { return m_runtime; }
    /// Forgets both choices, as when the page is shown again.
    void reset();
    /// The site the page works on now: a different one than before drops the runtime choice,
    /// whether the user or the window's selection changed it.
    void followShownSite(const std::optional<QUuid> &site);

    /// Lists `runtimes` and `sites` with the effective ones current, changing only the entries
    /// that differ, so an open popup stays open.
    void showRuntimes(const std::vector<PickerItem> &runtimes, const QVariant &current);
    void showSites(const std::vector<PickerItem> &sites, const QVariant &current);

Q_SIGNALS:
    /// The user picked a site or a runtime.
    void chosen();

private:
    QComboBox *m_runtimePicker = nullptr;
    std::vector<QComboBox *> m_sitePickers;
    std::optional<QUuid> m_site;
    std::optional<QString> m_runtime;
    std::optional<QUuid> m_shownSite;
};

} // namespace kiv
