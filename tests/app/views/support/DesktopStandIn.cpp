#include "DesktopStandIn.h"

#include <QDesktopServices>

namespace kiv::test {

DesktopStandIn::DesktopStandIn(QStringList schemes)
    : m_schemes(std::move(schemes))
{
    for (const QString &scheme : m_schemes) {
        QDesktopServices::setUrlHandler(scheme, this, "open");
    }
}

DesktopStandIn::~DesktopStandIn()
{
    for (const QString &scheme : m_schemes) {
        QDesktopServices::unsetUrlHandler(scheme);
    }
}

void DesktopStandIn::open(const QUrl &url)
{
    opened.push_back(url);
}

} // namespace kiv::test
