#pragma once

#include <QDialog>

#include "core/runtimes/RuntimeInstallation.h"

namespace kiv {

class AppModel;

/// The PHP settings of one runtime: four php.ini settings and its extensions.
class InspectorPHPSettingsSheet final : public QDialog
{
    Q_OBJECT
public:
    InspectorPHPSettingsSheet(AppModel *model, RuntimeInstallation installation, QWidget *parent = nullptr);

private:
    AppModel *m_model = nullptr; // not owned
    RuntimeInstallation m_installation;
};

} // namespace kiv
