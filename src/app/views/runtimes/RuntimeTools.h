#pragma once

#include <QWidget>

namespace kiv {

class AppModel;

/// The PHP page's "Tools" section: Composer and the developer tools installed with it.
class RuntimeTools final : public QWidget
{
    Q_OBJECT
public:
    explicit RuntimeTools(AppModel *model, QWidget *parent = nullptr);

    /// Reads the runtime manager and the developer tools again.
    void refresh();

private:
    AppModel *m_model = nullptr; // not owned
};

} // namespace kiv
