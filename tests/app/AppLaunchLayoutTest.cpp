// An optimised app keeps the code its launch runs together (cmake/KivLaunchOrder.cmake), so that
// idling it pages in little of its code: the functions its order file names lie in one stretch.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include <QFile>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// The functions of the ELF file at `path`: start address and size, by symbol name (aliases and
/// local functions of the same name each once, at their first address).
std::map<QString, std::pair<std::uint64_t, std::uint64_t>> functionSymbols(const QString &path)
{
    QProcess nm;
    nm.start(u"nm"_s, {u"--defined-only"_s, u"--print-size"_s, path});
    EXPECT_TRUE(nm.waitForFinished(60'000));
    EXPECT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().toStdString();
    std::map<QString, std::pair<std::uint64_t, std::uint64_t>> functions;
    for (const QByteArray &line : nm.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 4 && QByteArray("tTwW").contains(fields[2])) {
            functions.try_emplace(QString::fromUtf8(fields[3]), fields[0].toULongLong(nullptr, 16),
                                  fields[1].toULongLong(nullptr, 16));
        }
    }
    return functions;
}

/// The app's launch order, where its link applies it.
constexpr const char *launchOrderFile =
#ifdef KIV_LAUNCH_ORDER_FILE
    KIV_LAUNCH_ORDER_FILE;
#else
    nullptr;
#endif

TEST(AppLaunchLayout, TheLaunchCodeLiesTogether)
{
    if (launchOrderFile == nullptr) {
        GTEST_SKIP() << "only optimised builds linked by lld lay out the launch code together";
    }
    QFile order(QString::fromUtf8(launchOrderFile));
    ASSERT_TRUE(order.open(QIODevice::ReadOnly));
    const auto functions = functionSymbols(QString::fromUtf8(KIV_APP_PROGRAM));
    std::set<std::uint64_t> starts;
    std::uint64_t first = UINT64_MAX, end = 0, size = 0;
    for (const QByteArray &name : order.readAll().split('\n')) {
        const auto found = functions.find(QString::fromUtf8(name));
        if (found == functions.end() || !starts.insert(found->second.first).second) {
            continue;
        }
        first = std::min(first, found->second.first);
        end = std::max(end, found->second.first + found->second.second);
        size += found->second.second;
    }
    ASSERT_GT(starts.size(), 500U) << "the order file names few of the app's functions: regenerate it";
    // Placed in the file's order they fill one stretch; left where the sources put them, they would
    // be spread over all of the app's 10 MB of code.
    EXPECT_LT(end - first, 2 * size) << starts.size() << " functions of " << size << " bytes";
}

} // namespace
} // namespace kiv
