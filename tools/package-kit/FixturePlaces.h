#pragma once

#include <vector>

#include <QString>

namespace kiv::test {

/// Where the fixtures of the build and source trees are found. A rerun as another user (see
/// Unprivileged.h) cannot count on reaching the checkout, which may lie below a private home
/// folder; it gets copies of the places in the trees' fixture folders (and in the test kit's
/// Composer packages) it asks for instead, named to it by environment.
namespace FixturePlaces {

/// The build tree and the source tree; a test may point them elsewhere through
/// `buildRootVariable` and `sourceRootVariable`.
QString buildRoot();
QString sourceRoot();
/// The fixture folder of a tree, relative to its root.
inline constexpr const char *fixtureFolder = "tests/fixtures";
/// The test kit's Composer packages, relative to the source tree.
inline constexpr const char *composerPackagesFolder = "tools/composer-repository/packages";

/// Where fixtures are built before they are moved into a fixture folder whole: outside every
/// fixture folder, so no other test lists or copies a build under way, and on the same file
/// system as the build tree's fixture folder (or its copy), so the move is one rename.
QString workFolder();

inline constexpr const char *buildRootVariable = "KIV_TEST_BUILD_ROOT";
inline constexpr const char *sourceRootVariable = "KIV_TEST_SOURCE_ROOT";
/// Set for a rerun only: where the copies of `copiedFolders()` go, and its own work folder.
inline constexpr const char *buildCopyVariable = "KIV_TEST_BUILD_FIXTURES";
inline constexpr const char *sourceCopyVariable = "KIV_TEST_SOURCE_FIXTURES";
inline constexpr const char *composerPackagesCopyVariable = "KIV_TEST_COMPOSER_PACKAGES";
inline constexpr const char *workCopyVariable = "KIV_TEST_FIXTURE_WORK";
/// Set for a rerun only: the path of the socket on which a process of the rerun asks the run that
/// started it to copy a place of a copied folder (one connection, one line holding its path) and
/// reads one byte back once the place is there.
inline constexpr const char *copyRequestVariable = "KIV_TEST_FIXTURE_REQUESTS";

/// A folder whose places a rerun reaches through copies, and the variable naming the copy.
struct CopiedFolder
{
    QString origin;
    const char *copyVariable;
};
/// Every such folder: the two trees' fixture folders and the Composer packages.
std::vector<CopiedFolder> copiedFolders();

} // namespace FixturePlaces

/// Where this run finds `path`: for a place in one of the copied folders, its copy when the run
/// has one (copied on this first request); otherwise `path` itself.
QString reachable(const QString &path);

/// The test kit's Composer packages, where this run reaches them.
QString composerPackages();

} // namespace kiv::test
