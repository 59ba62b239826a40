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

/// The symbols of the ELF file at `path` of the given `nm` types: start address and size, by name
/// (aliases and local symbols of the same name each once, at their first address).
std::map<QString, std::pair<std::uint64_t, std::uint64_t>> symbols(const QString &path,
                                                                   const QByteArray &types)
{
    QProcess nm;
    nm.start(u"nm"_s, {u"--defined-only"_s, u"--print-size"_s, path});
    EXPECT_TRUE(nm.waitForFinished(60'000));
    EXPECT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().toStdString();
    std::map<QString, std::pair<std::uint64_t, std::uint64_t>> functions;
    for (const QByteArray &line : nm.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 4 && types.contains(fields[2])) {
            functions.try_emplace(QString::fromUtf8(fields[3]), fields[0].toULongLong(nullptr, 16),
                                  fields[1].toULongLong(nullptr, 16));
        }
    }
    return functions;
}

/// The start and end address of the section `name` of the ELF file at `path`.
std::pair<std::uint64_t, std::uint64_t> sectionExtent(const QString &path, const QByteArray &name)
{
    QProcess readelf;
    readelf.start(u"readelf"_s, {u"--sections"_s, u"--wide"_s, path});
    EXPECT_TRUE(readelf.waitForFinished(60'000));
    for (const QByteArray &line : readelf.readAllStandardOutput().split('\n')) {
        // "  [12] .rodata.launch PROGBITS 0000000000062200 062200 012c20 00 AMS 0 0 8"
        const QList<QByteArray> fields = line.mid(line.indexOf(']') + 1).simplified().split(' ');
        if (fields.size() > 4 && fields[0] == name) {
            const std::uint64_t start = fields[2].toULongLong(nullptr, 16);
            return {start, start + fields[4].toULongLong(nullptr, 16)};
        }
    }
    return {0, 0};
}

/// The app's launch order and the read-only data its launch reads, where its link applies them.
#ifdef KIV_LAUNCH_ORDER_FILE
constexpr const char *launchOrderFile = KIV_LAUNCH_ORDER_FILE;
constexpr const char *launchDataFile = KIV_LAUNCH_DATA_FILE;
#else
constexpr const char *launchOrderFile = nullptr;
constexpr const char *launchDataFile = nullptr;
#endif

TEST(AppLaunchLayout, TheLaunchCodeLiesTogether)
{
    if (launchOrderFile == nullptr) {
        GTEST_SKIP() << "only optimised builds linked by lld lay out the launch code together";
    }
    QFile order(QString::fromUtf8(launchOrderFile));
    ASSERT_TRUE(order.open(QIODevice::ReadOnly));
    const auto functions = symbols(QString::fromUtf8(KIV_APP_PROGRAM), "tTwW");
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

TEST(AppLaunchLayout, TheNamedDataTheLaunchReadsLiesWithTheLaunchData)
{
    if (launchDataFile == nullptr) {
        GTEST_SKIP() << "only optimised builds linked by lld lay out the launch data together";
    }
    QFile data(QString::fromUtf8(launchDataFile));
    ASSERT_TRUE(data.open(QIODevice::ReadOnly));
    const QString program = QString::fromUtf8(KIV_APP_PROGRAM);
    const auto named = symbols(program, "rR");
    const auto [first, end] = sectionExtent(program, ".rodata.launch");
    ASSERT_LT(first, end) << "the app has no section of launch data";
    // A named datum's section is ".rodata.<its name>" (meta-objects, type names, resource tables);
    // gathered, it lies in the launch's data instead of among the rest of the program's.
    int checked = 0;
    for (const QByteArray &section : data.readAll().split('\n')) {
        const auto found =
            section.startsWith(".rodata.") ? named.find(QString::fromUtf8(section.mid(8))) : named.end();
        if (found == named.end()) {
            continue;
        }
        ++checked;
        EXPECT_GE(found->second.first, first) << section.toStdString();
        EXPECT_LE(found->second.first + found->second.second, end) << section.toStdString();
    }
    ASSERT_GT(checked, 10) << "the data file names little of the app's named data: regenerate it";
}

} // namespace
} // namespace kiv
