#pragma once

#include <nlohmann/json_fwd.hpp>

#include <QString>

#include "app/support/Ref.h"

class QDateTime;

namespace kiv {

class InspectorCapture;
class LocalRoutingManager;
class RuntimeManager;
class ServiceManager;
class SiteManager;

/// The anonymous diagnostics document a user may attach to a report. Owned by the app's model,
/// whose managers outlive it.
class AppDiagnostics final
{
public:
    struct Context
    {
        /// The data root's folder of command-line tools, where the optional tools are looked for first.
        QString bin;
        Ref<SiteManager> sites;
        Ref<RuntimeManager> runtimes;
        Ref<ServiceManager> services;
        Ref<LocalRoutingManager> localRouting;
        Ref<InspectorCapture> inspector;
    };

    explicit AppDiagnostics(Context context);
    AppDiagnostics(const AppDiagnostics &) = delete;
    AppDiagnostics &operator=(const AppDiagnostics &) = delete;

    /// The document as of `now`: versions, counts and feature states, never a name, path, host,
    /// port, credential, log line or captured value.
    nlohmann::json document(const QDateTime &now) const;
    /// Writes the document as of now to `path` (the user's choice) atomically; throws what the
    /// write threw.
    void write(const QString &path) const;

private:
    Context m_context;
};

} // namespace kiv
