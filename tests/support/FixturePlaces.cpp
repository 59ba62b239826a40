#include "support/FixturePlaces.h"

#include <cstdlib>
#include <utility>

namespace kiv::test {

namespace {

QString variable(const char *name, const char *fallback = "")
{
    const char *value = std::getenv(name);
    return QString::fromLocal8Bit(value && *value ? value : fallback);
}

/// `path` inside the copy of `root`'s fixture folder, or nothing when it lies elsewhere or this
/// run has no copy.
QString copied(const QString &path, const QString &root, const char *copyVariable)
{
    const QString copy = variable(copyVariable);
    const QString origin = root + QLatin1Char('/') + QLatin1String(FixturePlaces::fixtureFolder);
    if (copy.isEmpty() || !(path == origin || path.startsWith(origin + QLatin1Char('/')))) {
        return {};
    }
    return copy + path.mid(origin.size());
}

} // namespace

QString FixturePlaces::buildRoot()
{
    return variable(buildRootVariable, KIV_TEST_BUILD_DIR);
}

QString FixturePlaces::sourceRoot()
{
    return variable(sourceRootVariable, KIV_TEST_SOURCE_DIR);
}

QString reachable(const QString &path)
{
    const std::pair<QString, const char *> trees[] = {
        {FixturePlaces::buildRoot(), FixturePlaces::buildCopyVariable},
        {FixturePlaces::sourceRoot(), FixturePlaces::sourceCopyVariable},
    };
    for (const auto &[root, copyVariable] : trees) {
        const QString found = copied(path, root, copyVariable);
        if (!found.isEmpty()) {
            return found;
        }
    }
    return path;
}

} // namespace kiv::test
