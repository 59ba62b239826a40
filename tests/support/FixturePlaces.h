#pragma once

#include <QString>

namespace kiv::test {

/// Where the fixtures of the build and source trees are found. A rerun as another user (see
/// Unprivileged.h) cannot count on reaching the checkout, which may lie below a private home
/// folder; it gets copies of the trees' fixture folders instead, named to it by environment.
namespace FixturePlaces {

/// The build tree and the source tree; a test may point them elsewhere through
/// `buildRootVariable` and `sourceRootVariable`.
QString buildRoot();
QString sourceRoot();
/// The fixture folder of a tree, relative to its root.
inline constexpr const char *fixtureFolder = "tests/fixtures";

inline constexpr const char *buildRootVariable = "KIV_TEST_BUILD_ROOT";
inline constexpr const char *sourceRootVariable = "KIV_TEST_SOURCE_ROOT";
/// Set for a rerun only: the copies of the build and source trees' fixture folders.
inline constexpr const char *buildCopyVariable = "KIV_TEST_BUILD_FIXTURES";
inline constexpr const char *sourceCopyVariable = "KIV_TEST_SOURCE_FIXTURES";

} // namespace FixturePlaces

/// Where this run finds `path`: for a place in a tree's fixture folder, its copy when the run
/// has one; otherwise `path` itself.
QString reachable(const QString &path);

} // namespace kiv::test
