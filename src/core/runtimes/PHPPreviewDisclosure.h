#pragma once

#include <vector>

#include <QString>
#include <QStringList>

#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeRelease.h"

namespace kiv {

/// When installing a PHP 8.6 preview needs the user's explicit confirmation, and which
/// extensions such a preview lacks. Reads the profile files of installed previews anew on every
/// call; never fails: any problem with a file makes its installation count as not matching.
namespace PHPPreviewDisclosure {

/// True for a PHP 8.6 alpha, beta or RC release unless a managed 8.6 preview is installed whose
/// profile file is the one expected for its own version and carries the release's profile.
bool requiresConfirmation(const RuntimeRelease &release,
                          const std::vector<RuntimeInstallation> &installations);
/// The display names of the modules the version's profile marks unsupported, built-in ones
/// first, in the profile's order.
QStringList unavailableNames(const QString &version);

} // namespace PHPPreviewDisclosure
} // namespace kiv
