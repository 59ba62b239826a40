#include "app/views/services/ServiceInstallationStatus.h"

#include <algorithm>
#include <cmath>

#include <QBoxLayout>
#include <QLabel>

#include "app/support/BusyLine.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

ServiceInstallationStatus::ServiceInstallationStatus(Ref<ServiceManager> services, QString fallbackMessage,
                                                     std::function<void()> cancel, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
    , m_fallback(std::move(fallbackMessage))
    , m_cancel(std::move(cancel))
    , m_line(new BusyLine(this))
    , m_detail(plainLabel(this))
{
    setObjectName(QStringLiteral("serviceInstallationStatus"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::snugStep);
    layout->addWidget(m_line);
    m_detail->setObjectName(QStringLiteral("installationDetail"));
    m_detail->setFont(TextStyles::caption(font()));
    TextStyles::makeSecondary(m_detail);
    layout->addWidget(m_detail);
    connect(m_line, &BusyLine::cancelRequested, this, [this] {
        if (m_cancel) {
            m_cancel();
        }
    });
    connect(services, &ServiceManager::changed, this, &ServiceInstallationStatus::follow);
    connect(services, &ServiceManager::installationProgressed, this, &ServiceInstallationStatus::follow);
    follow();
}

void ServiceInstallationStatus::setFallbackMessage(const QString &message)
{
    m_fallback = message;
    follow();
}

QString ServiceInstallationStatus::text() const
{
    return m_line->text();
}

void ServiceInstallationStatus::follow()
{
    const QString &operation = m_services->operation();
    m_line->setText(operation.isEmpty() ? m_fallback : operation);
    const std::optional<ServiceInstallationProgress> &progress = m_services->installationProgress();
    const std::optional<double> fraction = progress ? progress->fraction() : std::nullopt;
    m_line->setProgress(
        fraction ? std::optional<int>(static_cast<int>(std::lround(std::min(*fraction, 1.0) * 100)))
                 : std::nullopt);
    m_line->setCancellable(m_cancel && m_services->canCancelOperation());
    const std::optional<QString> detail = progress ? progress->detail() : std::nullopt;
    m_detail->setText(detail.value_or(QString()));
    m_detail->setVisible(detail.has_value());
    setAccessibleName(m_line->text());
}

} // namespace kiv
