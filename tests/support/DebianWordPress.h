#pragma once

#include <QString>

namespace kiv::test {

/// The folder holding "wordpress.zip", the release archive built from Debian's wordpress
/// package; built on first use (as root, before a rerun as nobody copies the build tree's
/// fixtures). A failed build fails the calling test.
QString debianWordPress();

} // namespace kiv::test
