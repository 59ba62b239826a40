#pragma once

#include <QString>

namespace kiv::test {

/// Makes every Qt warning, critical or fatal message fail the test that was running when it was
/// written, apart from the few messages `isAllowedQtWarning` lists. Messages still reach the
/// output. Installed by the shared test main.
void failOnQtWarnings();

/// How many such messages came while no test was running (set-up before the first test, the
/// teardown after the last); the test main then fails the whole run.
int qtWarningsOutsideTests();

/// Whether `message` is one of the known warnings that tell nothing about our code.
bool isAllowedQtWarning(const QString &message);

} // namespace kiv::test
