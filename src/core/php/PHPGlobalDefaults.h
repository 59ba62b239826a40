#pragma once

#include <map>

#include <QString>

#include "core/foundation/DataRoot.h"
#include "core/php/InspectorPHPSetting.h"
#include "core/php/InspectorPHPSettingsSnapshot.h"

namespace kiv {

/// The global PHP defaults file `<root>/php/defaults/marlo.ini`, scanned by every profile after
/// the copied runtime files and before the runtime's own settings, which therefore win. Edited
/// only through InspectorPHPSettings::save. No state.
namespace PHPGlobalDefaults {

/// What the defaults page offers for a setting the file does not set; never written on its own.
const std::map<InspectorPHPSetting, QString> &recommended();

/// The file under the data root with its links resolved. Touches nothing.
QString path(const DataRoot &root);

/// The file opened for editing, created first (folder 0700, a one-line header 0600) when
/// missing; an existing file is never rewritten here. Throws KIVError "The global PHP
/// configuration folder was replaced. Restore it before continuing." when `php` or
/// `php/defaults` is a link, the refusals of PHPConfiguration::boundedData for a file that is a
/// link or too large, and those of InspectorPHPSettings::load.
InspectorPHPSettingsSnapshot load(const DataRoot &root);

} // namespace PHPGlobalDefaults
} // namespace kiv
