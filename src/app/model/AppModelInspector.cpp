#include "app/model/AppModel.h"
#include "core/inspector/InspectorCapture.h"

namespace kiv {

namespace {

QCoro::Task<> clearCapture(InspectorCapture *capture)
{
    co_await capture->clear();
}

} // namespace

QCoro::Task<> AppModel::clearDumpHistory()
{
    InspectorCapture *capture = m_inspector.get();
    co_await perform(QStringLiteral("Cleared dump history"),
                     [capture](const CancellationToken &) { return clearCapture(capture); });
}

} // namespace kiv
