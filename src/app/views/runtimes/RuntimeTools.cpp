#include "app/views/runtimes/RuntimeTools.h"

#include "app/model/AppModel.h"

namespace kiv {

RuntimeTools::RuntimeTools(AppModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("runtimeTools"));
}

void RuntimeTools::refresh() {}

} // namespace kiv
