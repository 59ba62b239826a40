#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include "core/foundation/CancellationToken.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ProcessResult.h"

namespace kiv {

/// The numbered steps of one build of the parity libraries. Each step is logged to
/// `<directory>/parity-logs/<N>-<folder name>-<program name>.log` (standard output, a line feed,
/// standard error), numbered from 1 for every runner.
class ParityStepRunner
{
public:
    /// `directory` is the work folder, `environment` the build environment every step starts from.
    ParityStepRunner(QString directory, EnvironmentMap environment);

    /// `<directory>/parity-logs`, which the caller creates before the first step.
    QString logFolder() const;
    const EnvironmentMap &environment() const { return m_environment; }
    int stepCount() const { return m_count; }

    /// Runs `program` in `folder` under the build environment with `extra` laid over it, for at
    /// most 30 minutes, and writes its log before looking at the exit status. A non-zero status
    /// fails with "PHP library preparation failed during <step>." and the last 6,000 characters
    /// of the log, unless `allowFailure` is set: then the caller judges the result. A program that
    /// cannot start, runs too long or is cancelled fails with the runner's own error, unlogged.
    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, QString folder,
                                   EnvironmentMap extra, bool allowFailure, CancellationToken cancel);

private:
    QString m_directory;
    EnvironmentMap m_environment;
    int m_count = 0;
};

} // namespace kiv
