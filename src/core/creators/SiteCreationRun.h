#pragma once

#include <functional>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/creators/SiteCreationRequest.h"
#include "core/creators/SiteCreator.h"
#include "core/foundation/CancellationToken.h"
#include "core/foundation/Run.h"
#include "core/sites/Site.h"

namespace kiv {

/// One new site from its request to its outcome: the project made and linked, the runtime pins
/// saved, a WordPress site bound to its database, and a WordPress or phpMyAdmin site started for
/// the user to open: a run that says which step runs and sends `created` once the site is
/// complete and the user's. Nothing done before a failure is undone. Lives as long as one
/// creation; every manager in its context outlives it.
class SiteCreationRun final : public Run
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SiteCreationRun)

public:
    struct Context
    {
        SiteCreator::Context creator;
        /// The user's start of a site, which reports its own outcome and never throws.
        std::function<QCoro::Task<>(Site site)> start;
        /// Saves `changed` over `expected`, a site that runs, the way every settings change of a
        /// running site is saved: stopped, saved and started again. Throws its failure.
        std::function<QCoro::Task<>(Site changed, Site expected)> reconfigure;
    };

    enum class Step
    {
        waiting,
        making,     ///< the creator builds the project folder
        savingPins, ///< the linked site takes the runtime versions asked for
        starting,   ///< the new site starts so that it can be opened
    };

    SiteCreationRun(Context context, SiteCreationRequest request);

    const SiteCreationRequest &request() const { return m_request; }

    Step step() const { return m_step; }
    /// The site once it is linked; it stays the user's when a later step fails.
    const std::optional<Site> &site() const { return m_site; }
    /// What the project's creator reported; none for a proxy and before the project is made.
    const std::optional<SiteCreator::Project> &project() const { return m_project; }
    /// The path the started site opens at; none when it is not to be opened or does not run.
    const std::optional<QString> &openPath() const { return m_openPath; }

Q_SIGNALS:
    /// The site is linked, pinned and bound: it is the user's from now on, even if its start fails.
    void created();

private:
    QCoro::Task<> work() override;
    QCoro::Task<> savePins(SiteCreator *creator, SiteCreator::Linked linked);
    QCoro::Task<> startToOpen(SiteCreator *creator, QString path);
    void setStep(Step step);

    Context m_context;
    SiteCreationRequest m_request;
    Step m_step = Step::waiting;
    std::optional<Site> m_site;
    std::optional<SiteCreator::Project> m_project;
    std::optional<QString> m_openPath;
};

} // namespace kiv
