#pragma once

#include <optional>

#include <QWidget>

#include "core/sites/Site.h"
#include "core/software/RuntimeInstallation.h"

class QLabel;
class QToolButton;

namespace kiv {

class CopyButton;

/// The "Configuration and command line" disclosure of the Xdebug page: the php.ini fragment that
/// points Xdebug at an IDE listener, copied or saved, and for a Laravel site the test command.
class XdebugConfigurationGroup final : public QWidget
{
    Q_OBJECT
public:
    explicit XdebugConfigurationGroup(QWidget *parent = nullptr);

    /// What the page works with now: the extension file, the runtime and the site.
    void show(const std::optional<QString> &extension, const std::optional<RuntimeInstallation> &runtime,
              const std::optional<Site> &site);
    QString fragment() const;

Q_SIGNALS:
    /// Saving failed: the sentence for the page's error line.
    void failed(const QString &error);

private:
    void saveConfiguration();

    std::optional<QString> m_extension;
    QToolButton *m_toggle = nullptr;
    QWidget *m_content = nullptr;
    QLabel *m_fragment = nullptr;
    CopyButton *m_copyFragment = nullptr;
    QWidget *m_laravel = nullptr;
    QLabel *m_command = nullptr;
    CopyButton *m_copyCommand = nullptr;
    QLabel *m_executable = nullptr;
};

} // namespace kiv
