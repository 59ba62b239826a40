#include "app/views/runtimes/PHPGlobalDefaultsSheet.h"

#include "app/model/AppModel.h"

namespace kiv {

PHPGlobalDefaultsSheet::PHPGlobalDefaultsSheet(AppModel *model, QWidget *parent)
    : QDialog(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("phpDefaultsSheet"));
    setAttribute(Qt::WA_DeleteOnClose);
}

} // namespace kiv
