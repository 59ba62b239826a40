#pragma once

#include <cstdint>

#include <QString>

namespace kiv {

/// The outcome of a program that ended on its own, whatever its exit status.
struct ProcessResult
{
    /// The exit status, or the number of the signal that ended the program.
    std::int32_t exitCode = 0;
    QString stdout; ///< what was kept of standard output, as UTF-8 text
    QString stderr; ///< what was kept of standard error, as UTF-8 text
    /// The signal that ended the program, 0 when it exited: a SIGKILL must not read as status 9.
    std::int32_t signal = 0;

    /// Returns the result when the program exited with status 0; otherwise throws a KIVError
    /// carrying the last 6,000 characters of standard error, or, when the program printed no
    /// error text, "The command exited with status N." or "The command was ended by signal N.".
    const ProcessResult &requireSuccess() const;

    friend bool operator==(const ProcessResult &, const ProcessResult &) = default;
};

} // namespace kiv
