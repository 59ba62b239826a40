// Real Xdebug captures of a small PHP program: read plain and gzipped, tested for completeness,
// and drawn as a flame graph.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/profiling/InspectorProfileGraph.h"
#include "core/profiling/InspectorProfiler.h"
#include "support/EventWait.h"
#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

class InspectorProfileCaptureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(u"php8.2"_s).isEmpty()) {
            GTEST_SKIP() << "php8.2 with Xdebug is needed";
        }
        test::writeFile(
            m_folder.filePath(u"app.php"_s),
            "<?php\nfunction leaf($n) { $s = 0; for ($i = 0; $i < $n; $i++) { $s += $i; } return $s; }\n"
            "function middle($n) { return leaf($n) + leaf($n / 2); }\n"
            "function fib($n) { return $n < 2 ? $n : fib($n - 1) + fib($n - 2); }\n"
            "for ($k = 0; $k < 20; $k++) { middle(20000); }\necho fib(12), str_repeat('x', 3);\n");
        QProcess php;
        php.start(u"php8.2"_s,
                  {u"-d"_s, u"xdebug.mode=profile"_s, u"-d"_s, u"xdebug.start_with_request=yes"_s, u"-d"_s,
                   u"xdebug.output_dir="_s + m_folder.path(), u"-d"_s,
                   u"xdebug.profiler_output_name=cachegrind.out.%p"_s, m_folder.filePath(u"app.php"_s)});
        ASSERT_TRUE(php.waitForFinished(60'000));
        const QStringList captures = QDir(m_folder.path()).entryList({u"cachegrind.out.*"_s}, QDir::Files);
        if (captures.size() != 1) {
            GTEST_SKIP() << "the Xdebug extension of php8.2 is needed";
        }
        m_capture = m_folder.filePath(captures.front());
    }

    QTemporaryDir m_folder;
    QString m_capture;
};

TEST_F(InspectorProfileCaptureTest, ReadsPlainAndGzippedCapturesAlike)
{
    const InspectorProfile plain = test::awaitWithin(InspectorProfiler::read(m_capture));
    EXPECT_TRUE(plain.creator.startsWith(u"xdebug"_s));
    EXPECT_TRUE(InspectorProfiler::isCompletedXdebugCapture(m_capture));
    QStringList names;
    for (const InspectorProfileFunction &function : plain.functions) {
        names << function.name;
    }
    for (const QString &name : {u"leaf"_s, u"middle"_s, u"fib"_s, u"{main}"_s}) {
        EXPECT_TRUE(names.contains(name)) << name.toStdString();
    }

    ASSERT_EQ(QProcess::execute(u"gzip"_s, {u"-k"_s, m_capture}), 0);
    const QString gzipped = m_capture + u".gz"_s;
    EXPECT_EQ(test::awaitWithin(InspectorProfiler::read(gzipped)), plain);
    EXPECT_FALSE(InspectorProfiler::isCompletedXdebugCapture(gzipped));
    QFile archive(gzipped);
    ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
    const QByteArray whole = archive.readAll();
    test::writeFile(m_folder.filePath(u"cut.out.GZ"_s), whole.left(whole.size() / 2));
    EXPECT_NE(test::awaitOutcome(InspectorProfiler::read(m_folder.filePath(u"cut.out.GZ"_s))), u"ok"_s)
        << "a cut archive is never read as a profile";
    EXPECT_TRUE(QDir::temp().entryList({u"KIV profile *"_s}, QDir::Dirs).isEmpty())
        << "no temporary folder is left";

    // Without its summary a capture is not finished.
    QFile capture(m_capture);
    ASSERT_TRUE(capture.open(QIODevice::ReadOnly));
    QByteArray text = capture.readAll();
    text.truncate(text.lastIndexOf("summary:"));
    test::writeFile(m_folder.filePath(u"cachegrind.out.unfinished"_s), text);
    EXPECT_FALSE(
        InspectorProfiler::isCompletedXdebugCapture(m_folder.filePath(u"cachegrind.out.unfinished"_s)));
    EXPECT_EQ(test::awaitOutcome(InspectorProfiler::read(m_folder.path())),
              u"Choose a profiling capture smaller than 32 MB."_s);
}

TEST(InspectorProfileReadLimits, AnArchiveThatExpandsPastTheLimitStopsThereWithItsReason)
{
    QTemporaryDir folder;
    // A temporary folder of this test's own: other tests read captures at the same time.
    QTemporaryDir temporary;
    const test::ScopedEnvironmentVariable privateTemporary("TMPDIR", temporary.path());
    const QString bomb = folder.filePath(u"cachegrind.out.1.gz"_s);
    // 40 MB of zeros pack into some 40 KB.
    QProcess gzip;
    gzip.setStandardInputFile(u"/dev/zero"_s);
    gzip.setStandardOutputFile(bomb);
    gzip.start(u"/bin/sh"_s, {u"-c"_s, u"head -c 40000000 | gzip -c"_s});
    ASSERT_TRUE(gzip.waitForFinished(60'000));
    ASSERT_LT(QFileInfo(bomb).size(), 1'000'000);
    EXPECT_EQ(test::awaitOutcome(InspectorProfiler::read(bomb)),
              u"The expanded profiling capture exceeds 32 MB."_s);
    EXPECT_TRUE(QDir::temp().entryList({u"KIV profile *"_s}, QDir::Dirs).isEmpty())
        << "no temporary folder is left";
}

/// callgrind_annotate's function table of the capture: (cost of the first event, "file:function").
std::vector<std::pair<double, QString>> annotated(const QString &capture, bool inclusive)
{
    QProcess annotate;
    annotate.start(u"callgrind_annotate"_s,
                   {inclusive ? u"--inclusive=yes"_s : u"--inclusive=no"_s, u"--threshold=100"_s, capture});
    EXPECT_TRUE(annotate.waitForFinished(60'000));
    static const QRegularExpression row(
        uR"(^\s*([\d,]+) \(\s*[\d.]+%\)\s+(?:[\d,]+ \(\s*[\d.]+%\)|[\d,]+)\s+(\S.*)$)"_s);
    std::vector<std::pair<double, QString>> rows;
    bool table = false;
    for (const QString &line : QString::fromUtf8(annotate.readAllStandardOutput()).split(u'\n')) {
        if (line.contains(u"file:function"_s)) {
            table = true;
        } else if (table && line.startsWith(u"--"_s) && !rows.empty()) {
            break;
        } else if (const QRegularExpressionMatch match = row.match(line); table && match.hasMatch()) {
            rows.emplace_back(match.captured(1).remove(u',').toDouble(), match.captured(2).trimmed());
        }
    }
    return rows;
}

TEST_F(InspectorProfileCaptureTest, CostsAgreeWithCallgrindAnnotate)
{
    if (QStandardPaths::findExecutable(u"callgrind_annotate"_s).isEmpty()) {
        GTEST_SKIP() << "callgrind_annotate (valgrind) is needed";
    }
    const InspectorProfile profile = test::awaitWithin(InspectorProfiler::read(m_capture));
    const auto exclusive = annotated(m_capture, false);
    const auto inclusive = annotated(m_capture, true);
    ASSERT_FALSE(exclusive.empty());
    // Exclusive: the same functions with the same costs, in the same order.
    std::vector<InspectorProfileFunction> bySelf = profile.functions;
    std::stable_sort(bySelf.begin(), bySelf.end(), [](const auto &first, const auto &second) {
        return first.selfCosts[0] > second.selfCosts[0];
    });
    ASSERT_GE(bySelf.size(), exclusive.size());
    for (std::size_t index = 0; index < std::min<std::size_t>(10, exclusive.size()); ++index) {
        EXPECT_EQ(bySelf[index].selfCosts[0], exclusive[index].first)
            << exclusive[index].second.toStdString();
        EXPECT_TRUE(exclusive[index].second.endsWith(u':' + bySelf[index].name))
            << exclusive[index].second.toStdString();
    }
    // Inclusive: callgrind_annotate counts a called function by what its callers' call records say it
    // cost, an uncalled one by its own lines. Our profile carries both: the function's inclusive cost
    // from its own lines, and the call edges into it.
    for (std::size_t index = 0; index < std::min<std::size_t>(10, profile.functions.size()); ++index) {
        const InspectorProfileFunction &function = profile.functions[index];
        double expected = function.totalCosts[0];
        if (function.calls > 0) {
            expected = 0;
            for (const InspectorProfileCall &call : profile.calls) {
                expected += call.calleeID == function.id() ? call.costs[0] : 0;
            }
        }
        QStringList rows;
        for (const auto &row : inclusive) {
            rows << QString::number(row.first, 'f', 0) + u' ' + row.second;
        }
        const bool found = std::any_of(inclusive.begin(), inclusive.end(), [&](const auto &row) {
            return row.second.endsWith(u':' + function.name) && row.first == expected;
        });
        EXPECT_TRUE(found) << function.name.toStdString() << " " << expected << " not in "
                           << rows.join(u", "_s).toStdString();
    }
}

TEST_F(InspectorProfileCaptureTest, FlameGraphFramesAddUpToTheProfile)
{
    const InspectorProfile profile = test::awaitWithin(InspectorProfiler::read(m_capture));
    const InspectorProfileGraph graph = InspectorProfileGraph::build(profile, 0, std::nullopt, 1'500, 48);
    ASSERT_FALSE(graph.frames.empty());
    double roots = 0;
    for (const InspectorProfileFrame &frame : graph.frames) {
        if (frame.depth == 0) {
            roots += frame.cost;
        }
    }
    EXPECT_DOUBLE_EQ(roots, graph.total);
    // Every expanded frame is split between its children and its own cost: exactly, unless frames
    // too narrow to draw were left out (a live capture's costs differ from run to run).
    std::map<QString, double> childWidths;
    for (const InspectorProfileFrame &frame : graph.frames) {
        const qsizetype slash = frame.id.lastIndexOf(u'/');
        if (slash > 0) {
            childWidths[frame.id.left(slash)] += frame.width;
        }
    }
    for (const InspectorProfileFrame &frame : graph.frames) {
        if (const auto children = childWidths.find(frame.id); children != childWidths.end()) {
            EXPECT_LE(children->second, frame.width + 1e-9) << frame.id.toStdString();
            if (!graph.isTruncated) {
                EXPECT_NEAR(children->second, frame.width, 1e-9) << frame.id.toStdString();
            }
        }
    }
    const bool recursion =
        std::any_of(graph.frames.begin(), graph.frames.end(), [](const InspectorProfileFrame &frame) {
            return frame.kind == InspectorProfileFrame::Kind::recursive;
        });
    EXPECT_TRUE(recursion) << "fib calls itself";
}

} // namespace
} // namespace kiv
