#include "app/views/runtimes/InspectorPHPSettingsSheet.h"

#include "app/model/AppModel.h"

namespace kiv {

InspectorPHPSettingsSheet::InspectorPHPSettingsSheet(AppModel *model, RuntimeInstallation installation,
                                                     QWidget *parent)
    : QDialog(parent)
    , m_model(model)
    , m_installation(std::move(installation))
{
    setObjectName(QStringLiteral("phpSettingsSheet"));
    setAttribute(Qt::WA_DeleteOnClose);
}

} // namespace kiv
