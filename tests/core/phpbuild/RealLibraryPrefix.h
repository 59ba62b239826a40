#pragma once

#include <memory>
#include <vector>

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "core/phpbuild/ManagedPHPDependencyBuilder.h"

class QTemporaryDir;

namespace kiv::test {

class BuildSourceOrigin;

/// A prefix of static libraries built for real, once, from their pinned archives served on
/// loopback, for the test suites that check what a set of recipes installs. Builds only when
/// `KIV_TEST_PHP_RELEASE_BUILD=1`: compiling libraries from source takes minutes.
class RealLibraryPrefix
{
public:
    /// With `parityLibraries`, the parity libraries are built after the recipes.
    explicit RealLibraryPrefix(const std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> &recipes,
                               bool parityLibraries = false);
    ~RealLibraryPrefix();

    /// Why a test of `libraries` (say "the HTTP libraries") cannot run here, or empty.
    QString skipReason(const QString &libraries) const;
    /// The error of the build, or empty when it succeeded.
    const QString &failure() const { return m_failure; }

    const ManagedPHPDependencyBuilder::Prepared &prepared() const { return m_prepared; }
    const QString &prefix() const { return m_prepared.prefix; }
    /// Every progress line of the build.
    const QStringList &progress() const { return m_progress; }

    /// Runs `program` under the prepared build environment in the work folder; its output, or a
    /// test failure naming the command.
    QString output(const QString &program, const QStringList &arguments) const;
    /// `pkg-config` of the prefix with `arguments`, its answer split into words.
    QStringList pkgConfig(const QStringList &arguments) const;
    /// The names of the static archives anywhere below the prefix, sorted; a shared library
    /// anywhere is a test failure.
    QStringList staticArchives() const;
    /// Compiles and links the C `source` against `packages` through the prefix's `pkg-config`,
    /// then `flags` (for libraries without a pkg-config file); the program's path.
    QString buildProbe(QByteArrayView source, const QStringList &packages,
                       const QStringList &flags = {}) const;

private:
    std::unique_ptr<BuildSourceOrigin> m_sources;
    std::unique_ptr<QTemporaryDir> m_work;
    ManagedPHPDependencyBuilder::Prepared m_prepared;
    QStringList m_progress;
    QString m_failure;
};

/// The image and compression libraries, in the order their dependencies need.
std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> imageLibraryRecipes();
/// The libraries behind PHP's curl extension, after the zlib and Zstandard archives curl and
/// libssh2 link.
std::vector<ManagedPHPDependencyBuilder::LibraryRecipe> httpLibraryRecipes();

/// A test suite over one real prefix: `Suite` names its recipes (`static recipes()`) and what they
/// are (`static libraries()`, such as "the HTTP libraries"), and may set `parityLibraries`; the
/// prefix is built once for all the suite's tests, and every test skips when real builds are off.
template <typename Suite> class RealLibraryPrefixSuite : public testing::Test
{
protected:
    static constexpr bool parityLibraries = false;

    static void SetUpTestSuite()
    {
        s_prefix = new RealLibraryPrefix(Suite::recipes(), Suite::parityLibraries);
    }
    static void TearDownTestSuite()
    {
        delete s_prefix;
        s_prefix = nullptr;
    }
    void SetUp() override
    {
        if (const QString reason = s_prefix->skipReason(Suite::libraries()); !reason.isEmpty()) {
            GTEST_SKIP() << reason.toStdString();
        }
        ASSERT_TRUE(s_prefix->failure().isEmpty()) << s_prefix->failure().toStdString();
    }

    static inline RealLibraryPrefix *s_prefix = nullptr;
};

} // namespace kiv::test
