#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"

namespace kiv {

/// The logged runners of the release build's external steps. Each step writes one log file (its
/// standard output, a line feed and its standard error) and fails with the step's name and the
/// last 6,000 characters of its output.
namespace BuildStepRunner {

/// One step of the PHP compile: runs `program` in `source` with `environment` added, logs to
/// `<logs>/logs/<name>.log` and fails with "PHP preparation failed during <name>…". The time-out
/// is tripled on x86_64, whose builds run longer than those the limits were set for.
QCoro::Task<> command(QString program, QStringList arguments, QString source, EnvironmentMap environment,
                      QString logs, QString name, double timeout, CancellationToken cancel);

/// The label of a library build step by its arguments: "configure", "build", "install" or
/// "compile".
QString libraryStepLabel(const QStringList &arguments);

/// The numbered steps of one static library preparation.
class LibraryStepRunner
{
public:
    /// `directory` receives `logs/`; `environment` is the preparation's build environment.
    LibraryStepRunner(QString directory, EnvironmentMap environment);

    EnvironmentMap &environment() { return m_environment; }
    const EnvironmentMap &environment() const { return m_environment; }
    int stepCount() const { return m_count; }

    /// Runs `program` in `folder` with the build environment and `extra` over it; the log is
    /// `logs/<NNN>-<folder name>-<program name>-<label>.log`. Fails with "PHP library preparation
    /// failed during <step>…"; a run that cannot start, times out or is cancelled fails with the
    /// runner's own error after logging it.
    QCoro::Task<> run(QString program, QStringList arguments, QString folder, EnvironmentMap extra,
                      CancellationToken cancel);

private:
    QString m_directory;
    EnvironmentMap m_environment;
    int m_count = 0;
};

} // namespace BuildStepRunner
} // namespace kiv
