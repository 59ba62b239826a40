#include "app/support/PhpTargetPicker.h"

#include <QComboBox>

namespace kiv {

PhpTargetPicker::PhpTargetPicker(QObject *parent)
    : QObject(parent)
{}

QComboBox *PhpTargetPicker::makeRuntimePicker(const QString &objectName, const QString &accessibleName,
                                              QWidget *parent)
{
    Q_ASSERT(!m_runtimePicker && "a page has one runtime picker");
    m_runtimePicker = new QComboBox(parent);
    m_runtimePicker->setObjectName(objectName);
    m_runtimePicker->setAccessibleName(accessibleName);
    connect(m_runtimePicker, &QComboBox::activated, this, [this] {
        m_runtime = m_runtimePicker->currentData().toString();
        Q_EMIT chosen();
    });
    return m_runtimePicker;
}

QComboBox *PhpTargetPicker::makeSitePicker(const QString &objectName, QWidget *parent)
{
    auto *picker = new QComboBox(parent);
    picker->setObjectName(objectName);
    picker->setAccessibleName(QStringLiteral("Site"));
    m_sitePickers.push_back(picker);
    connect(picker, &QComboBox::activated, this, [this, picker] {
        const QUuid site = QUuid::fromString(picker->currentData().toString());
        if (site != (m_site ? m_site : m_shownSite)) {
            // The runtime follows the newly chosen site until one is picked again.
            m_runtime.reset();
        }
        m_site = site;
        Q_EMIT chosen();
    });
    return picker;
}

void PhpTargetPicker::reset()
{
    m_site.reset();
    m_runtime.reset();
    m_shownSite.reset();
}

void PhpTargetPicker::followShownSite(const std::optional<QUuid> &site)
{
    if (m_shownSite && site != m_shownSite) {
        m_runtime.reset();
    }
    m_shownSite = site;
}

void PhpTargetPicker::showRuntimes(const std::vector<PickerItem> &runtimes, const QVariant &current)
{
    updatePickerItems(m_runtimePicker, runtimes, current);
}

void PhpTargetPicker::showSites(const std::vector<PickerItem> &sites, const QVariant &current)
{
    for (QComboBox *picker : m_sitePickers) {
        updatePickerItems(picker, sites, current);
    }
}

} // namespace kiv
