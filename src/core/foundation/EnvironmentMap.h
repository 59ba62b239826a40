#pragma once

#include <map>
#include <set>
#include <vector>

#include <QByteArray>
#include <QString>

namespace kiv {

/// Environment variables by name, sorted so that a child's environment is built the same way
/// every time.
using EnvironmentMap = std::map<QString, QString>;

/// The environment of the current process, read now.
EnvironmentMap currentEnvironment();

/// `base` without the `removing` names, then with `adding` merged in; an added value wins, also
/// over a removed name, which is thereby set again.
EnvironmentMap adjustedEnvironment(EnvironmentMap base, const EnvironmentMap &adding,
                                   const std::set<QString> &removing);

/// The "NAME=value" texts a new program's environment is made of, in name order.
std::vector<QByteArray> environmentEntries(const EnvironmentMap &environment);

/// Pointers to `texts` followed by a null pointer, the form exec takes its argument and
/// environment lists in. They stay valid while `texts` is neither changed nor destroyed.
std::vector<char *> nullTerminatedPointers(std::vector<QByteArray> &texts);

} // namespace kiv
