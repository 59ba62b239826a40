#pragma once

#include <optional>

#include <QUuid>
#include <qcoro/qcorotask.h>

#include "app/support/KIVCard.h"
#include "app/views/sites/SitesContext.h"
#include "core/software/RuntimeFamily.h"

class QCheckBox;
class QComboBox;

namespace kiv {

class DetailRow;
class ErrorLine;
struct Site;

/// How a site runs: its PHP and Node.js versions (the default or a pinned installed one) and
/// HTTPS on or off. Every change goes through the site settings' reconfiguration or HTTPS switch,
/// which restart a running site; the controls are disabled while such a change runs.
class SiteRuntimeCard final : public KIVCard
{
    Q_OBJECT
public:
    explicit SiteRuntimeCard(const SitesContext &context, QWidget *parent = nullptr);

    void show(const Site &site);

private:
    void fillPicker(QComboBox *picker, RuntimeFamily family, const std::optional<QString> &pinned);
    void pinChosen(RuntimeFamily family, QComboBox *picker);
    QCoro::Task<> reconfigure(Site changed, Site expected);
    QCoro::Task<> switchHTTPS(bool enabled, Site site);
    void finishChange(const QUuid &site, bool failed);

    Ref<OperationRunner> m_runner;
    Ref<SiteManager> m_sites;
    Ref<RuntimeManager> m_runtimes;
    Ref<AppSiteSettings> m_siteSettings;
    std::optional<QUuid> m_site;
    DetailRow *m_phpRow = nullptr;
    QComboBox *m_php = nullptr;
    DetailRow *m_nodeRow = nullptr;
    QComboBox *m_node = nullptr;
    QCheckBox *m_https = nullptr;
    ErrorLine *m_error = nullptr;
    bool m_changing = false;
};

} // namespace kiv
