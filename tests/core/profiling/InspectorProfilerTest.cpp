#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QStringList>

#include "core/foundation/ByteSize.h"
#include "core/profiling/InspectorProfileGraph.h"
#include "core/profiling/InspectorProfileIndex.h"
#include "core/profiling/InspectorProfiler.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString header =
    u"version: 1\npositions: line\nevents: Time_(10ns) Memory_(bytes)\nfl=(1) /site/index.php\n"_s;
const QString outerAndInner = header +
                              u"fn=(1) outer\n1 100 200\nfn=(2) inner\n5 10 0\nfn=(1)\ncfl=(1)\ncfn=(2)\n"
                              u"calls=3 5\n12 40 8\n"_s;

QString parseOutcome(const QString &text)
{
    return test::outcome([&text] { InspectorProfiler::parse(text); });
}

const InspectorProfileFunction &function(const InspectorProfile &profile, const QString &name)
{
    const auto found =
        std::find_if(profile.functions.begin(), profile.functions.end(),
                     [&name](const InspectorProfileFunction &candidate) { return candidate.name == name; });
    EXPECT_NE(found, profile.functions.end()) << name.toStdString();
    return *found;
}

TEST(InspectorProfilerTest, ParsesFunctionsCallsAndLines)
{
    const InspectorProfile minimal =
        InspectorProfiler::parse(header + u"fn=(1) outer\n1 100 200\nsummary: 100 200\n"_s);
    ASSERT_EQ(minimal.functions.size(), 1u);
    EXPECT_EQ(minimal.functions[0].selfCosts, (std::vector<double>{100, 200}));
    EXPECT_EQ(minimal.functions[0].line, 1);
    EXPECT_EQ(minimal.totals, (std::vector<double>{100, 200}));
    EXPECT_TRUE(minimal.command.isEmpty());

    InspectorProfile profile = InspectorProfiler::parse(outerAndInner);
    const InspectorProfileFunction &outer = function(profile, u"outer"_s);
    EXPECT_EQ(outer.totalCosts, (std::vector<double>{140, 208}));
    EXPECT_EQ(outer.selfCosts, (std::vector<double>{100, 200}));
    EXPECT_EQ(function(profile, u"inner"_s).calls, 3);
    EXPECT_EQ(function(profile, u"inner"_s).line, 5);
    ASSERT_EQ(profile.calls.size(), 1u);
    EXPECT_EQ(profile.calls[0].sourceLine, 12);
    EXPECT_EQ(profile.calls[0].targetLine, 5);
    EXPECT_EQ(profile.calls[0].costs, (std::vector<double>{40, 8}));
    EXPECT_EQ(profile.totals, (std::vector<double>{110, 200})) << "without a summary: the sums of self costs";
    const auto line12 = std::find_if(profile.lines.begin(), profile.lines.end(),
                                     [](const InspectorProfileLine &line) { return line.line == 12; });
    ASSERT_NE(line12, profile.lines.end());
    EXPECT_EQ(line12->totalCosts, (std::vector<double>{40, 8}));
    EXPECT_EQ(line12->selfCosts, (std::vector<double>{0, 0}));

    // The same call site again merges into one edge.
    profile = InspectorProfiler::parse(outerAndInner + u"calls=3 5\n12 40 8\n"_s);
    ASSERT_EQ(profile.calls.size(), 1u);
    EXPECT_EQ(profile.calls[0].count, 6);
    EXPECT_EQ(profile.calls[0].costs, (std::vector<double>{80, 16}));
    EXPECT_EQ(function(profile, u"inner"_s).calls, 6);
    EXPECT_EQ(profile.functions[0].name, u"outer"_s) << "most expensive first";

    // Relative positions, compressed names and counters.
    profile = InspectorProfiler::parse(header +
                                       u"fn=(3) main\n10 1\n+2 1\n-5 1\n* 1\n0x20 1e3\n0 -5\n100000001 0x10\n"
                                       u"fn=(x) main\n100000000 1\nfn=(3)\n7 1\n"_s);
    const QString mainID = InspectorProfileFunction::identifier(u"/site/index.php"_s, u"main"_s);
    std::map<std::int64_t, double> mainLines;
    for (const InspectorProfileLine &line : profile.lines) {
        if (line.functionID == mainID) {
            mainLines[line.line] = line.totalCosts[0];
        }
    }
    EXPECT_EQ(mainLines, (std::map<std::int64_t, double>{{7, 3}, {10, 1}, {12, 1}, {32, 1000}}));
    EXPECT_EQ(function(profile, u"main"_s).totalCosts[0], 1016);
    EXPECT_EQ(function(profile, u"main"_s).line, 7);
    EXPECT_EQ(function(profile, u"(x) main"_s).line, 100'000'000);
    // Within one function and file, line ids compare as text: line 10 before line 9.
    const InspectorProfile ordered = InspectorProfiler::parse(header + u"fn=f\n9 1\n10 1\n"_s);
    EXPECT_EQ(ordered.lines[0].line, 10);
}

TEST(InspectorProfilerTest, CountsARecursiveFunctionOncePerOutermostCall)
{
    // Xdebug's own capture of xdebug-recursive-fib.php: work() calls fib(5) twice, fib calls
    // itself. fib's inclusive cost is what work() spent in its two calls, never more.
    QFile capture(QStringLiteral(KIV_PROFILING_FIXTURES "/xdebug-recursive-fib.cachegrind"));
    ASSERT_TRUE(capture.open(QIODevice::ReadOnly));
    const InspectorProfile profile = InspectorProfiler::parse(capture);
    const InspectorProfileFunction &fib = function(profile, u"fib"_s);
    const InspectorProfileFunction &work = function(profile, u"work"_s);
    const InspectorProfileFunction &main = function(profile, u"{main}"_s);
    EXPECT_EQ(fib.calls, 30) << "every level is still a call";
    EXPECT_EQ(work.totalCosts[0] - work.selfCosts[0], fib.totalCosts[0]);
    EXPECT_EQ(fib.totalCosts[0], 4658);
    EXPECT_EQ(fib.selfCosts[0], fib.totalCosts[0]) << "fib calls nothing but itself";
    EXPECT_LE(fib.totalCosts[0], main.totalCosts[0]);
    EXPECT_LE(main.totalCosts[0], profile.totals[0]);
    EXPECT_EQ(profile.functions[0].name, u"{main}"_s);

    // A function calling itself and another: only the other call joins its inclusive cost.
    const InspectorProfile mixed = InspectorProfiler::parse(
        header + u"fn=(1) walk\n1 10 0\nfn=(2) leaf\n9 5 0\nfn=(1)\n1 20 0\ncfn=(1)\ncalls=1 1\n2 10 0\n"
                 u"cfn=(2)\ncalls=1 9\n3 5 0\n"_s);
    EXPECT_EQ(function(mixed, u"walk"_s).totalCosts[0], 35);
    EXPECT_EQ(function(mixed, u"walk"_s).calls, 1);
}

TEST(InspectorProfilerTest, ReadsADeviceAsItReadsTheSameBytes)
{
    // A line longer than the reader's block and many lines across its edges.
    const QString longName = QString(1'500'000, u'n');
    QString text = header + u"fn=(1) "_s + longName + u"\n1 1 1\n"_s;
    for (int block = 0; block < 40'000; ++block) {
        text += u"fn=(2) caller\ncfn=(3) callee\ncalls=1 2\n3 4 5\n"_s;
    }
    const QByteArray bytes = text.toUtf8();
    QBuffer device;
    device.setData(bytes);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    const InspectorProfile fromDevice = InspectorProfiler::parse(device);
    EXPECT_EQ(fromDevice, InspectorProfiler::parse(QByteArrayView(bytes)));
    EXPECT_EQ(function(fromDevice, longName).selfCosts, (std::vector<double>{1, 1}));
    EXPECT_EQ(function(fromDevice, u"callee"_s).calls, 40'000);
    ASSERT_EQ(fromDevice.calls.size(), 1u);
    EXPECT_EQ(fromDevice.calls[0].costs, (std::vector<double>{160'000, 200'000}));
}

TEST(InspectorProfilerTest, TellsFunctionsApartByTheirIds)
{
    // "a" + U+0000 in "b" and "a" in U+0000 + "b" join into the same id: one function.
    const QChar zero(u'\0');
    const QString text =
        header + u"fl=(5) a"_s + zero + u"\nfn=(5) b\n1 1 1\nfl=(6) a\nfn=(6) "_s + zero + u"b\n1 1 1\n"_s;
    const InspectorProfile profile = InspectorProfiler::parse(text);
    ASSERT_EQ(profile.functions.size(), 1u);
    EXPECT_EQ(profile.functions[0].name, u"b"_s);
    EXPECT_EQ(profile.functions[0].totalCosts, (std::vector<double>{2, 2}));
    EXPECT_EQ(profile.lines.size(), 2u) << "the two files keep their own lines";
}

TEST(InspectorProfilerTest, KeepsEveryCompressedIdTextApartAndReadsAnyScriptsSpaces)
{
    // "(1)", "(01)" and the Arabic-Indic "(١)" are three ids; a no-break space and an ideographic
    // space separate a cost line's pieces and are trimmed from a name, as any white space is.
    const QString text = header + u"fn=(1) one\n1 1 0\nfn=(01) zero one\u3000\n2 2 0\nfn=(\u0661) arabic\n"
                                  u"3 3 0\nfn=(01)\n4\u00a04\u30000\nfn=(1)\n5 5 0\nfn=(\u0661)\n6 6 0\n"_s;
    const InspectorProfile profile = InspectorProfiler::parse(text);
    ASSERT_EQ(profile.functions.size(), 3u);
    EXPECT_EQ(function(profile, u"one"_s).selfCosts, (std::vector<double>{6, 0}));
    EXPECT_EQ(function(profile, u"zero one"_s).selfCosts, (std::vector<double>{6, 0}));
    EXPECT_EQ(function(profile, u"arabic"_s).selfCosts, (std::vector<double>{9, 0}));
    EXPECT_EQ(parseOutcome(header + u"fn=(1) one\n1 1 0\nfn=(001)\n2 2 0\n"_s),
              u"The capture references an unknown compressed function or file name."_s);
}

TEST(InspectorProfilerTest, OrdersCallsAndLinesByTheTextOfTheirIds)
{
    // Line numbers whose texts order otherwise than their values ("12:3" before "1:5" before
    // "1:50"), names that begin like one another, and names holding the ids' separators.
    const QChar separator(u'\x01');
    const auto capture = [](const QString &extra) {
        QString text = header + u"fl=(2) /site/a\nfn=(1) ab"_s + extra + u"\n"_s;
        for (const char *line : {"9", "10", "1", "100", "19", "2", "9"}) {
            text += QString::fromLatin1(line) + u" 1 1\n"_s;
        }
        const std::pair<const char *, const char *> sites[] = {
            {"1", "5"}, {"12", "3"}, {"1", "50"}, {"2", "0"}, {"1", "5"}, {"10", "5"}, {"1", "6"}};
        for (const auto &[source, target] : sites) {
            for (const char *callee : {"a", "ab", "abc", "b"}) {
                text += u"cfn="_s + QString::fromLatin1(callee) + u"\ncalls=1 "_s +
                        QString::fromLatin1(target) + u"\n"_s + QString::fromLatin1(source) + u" 1 1\n"_s;
            }
        }
        text += u"fl=(3) /site\nfn=(4) a\n3 1 1\nfl=(2)\nfn=(5) a\n3 1 1\n"_s;
        return text;
    };
    const struct
    {
        const char *label;
        QString extra;
    } cases[] = {{"plain names", {}}, {"a name holding the separator", QString(separator) + u"x"_s}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const InspectorProfile profile = InspectorProfiler::parse(capture(c.extra));
        QStringList callIDs;
        for (const InspectorProfileCall &call : profile.calls) {
            callIDs << call.id();
        }
        QStringList sortedCalls = callIDs;
        std::sort(sortedCalls.begin(), sortedCalls.end());
        sortedCalls.removeDuplicates();
        EXPECT_EQ(callIDs, sortedCalls) << "in id order, each id once";
        EXPECT_EQ(callIDs.size(), 24);
        QStringList lineIDs;
        for (const InspectorProfileLine &line : profile.lines) {
            lineIDs << line.id();
        }
        QStringList sortedLines = lineIDs;
        std::sort(sortedLines.begin(), sortedLines.end());
        sortedLines.removeDuplicates();
        EXPECT_EQ(lineIDs, sortedLines);
        EXPECT_EQ(profile.lines.size(), 9u);
        const auto nine = std::find_if(profile.lines.begin(), profile.lines.end(),
                                       [](const InspectorProfileLine &line) { return line.line == 9; });
        ASSERT_NE(nine, profile.lines.end());
        EXPECT_EQ(nine->selfCosts, (std::vector<double>{2, 2})) << "the same line twice is one record";
    }
}

TEST(InspectorProfilerTest, RefusesMalformedCapturesWithOneSentence)
{
    const QString events = u"events: Time\nfl=a.php\nfn=main\n"_s;
    const std::vector<std::pair<QString, QString>> cases{
        {header + u"fn=(9)\n1 1\n"_s,
         u"The capture references an unknown compressed function or file name."_s},
        {events + u"calls=1 0 5\n1 1\n"_s, u"A profiling call has incomplete target positions."_s},
        {events + u"cfn=g\ncalls=x 1\n1 1\n"_s, u"The capture contains an invalid call count."_s},
        {events + u"cfn=g\ncalls=1 1\nfn=other\n1 1\n"_s, u"A profiling call is missing its cost record."_s},
        {events + u"calls=1 1\n1 1\n"_s, u"A profiling call has no target function."_s},
        {events + u"12 1\n-20 1\n"_s, u"The capture contains a negative source position."_s},
        {events + u"+ 1\n"_s, u"The capture contains an invalid source position."_s},
        {events + u"+18446744073709551615 1\n+1 1\n"_s,
         u"The capture contains an overflowing source position."_s},
        {events + u"1 nan\n"_s, u"The capture contains an invalid cost counter."_s},
        {events + u"1 inf\n"_s, u"The capture contains an invalid cost counter."_s},
        {events + u"1 0x\n"_s, u"The capture contains an invalid cost counter."_s},
        {events + u"1 12abc\n"_s, u"The capture contains an invalid cost counter."_s},
        {events + u"1 1e19\n"_s, u"The capture contains an invalid cost counter."_s},
        {events + u"1 1,000\n"_s, u"The capture contains an invalid cost counter."_s},
        {events + u"1 0x0x10\n"_s, u"The capture contains an invalid cost counter."_s},
        {events + u"1 0x1g\n"_s, u"The capture contains an invalid cost counter."_s},
        {events + u"summary: 1,000\n1 1\n"_s, u"The capture contains an invalid cost counter."_s},
        {events + u"1,000 1\n"_s, u"The capture contains an invalid source position."_s},
        {events + u"0x0x10 1\n"_s, u"The capture contains an invalid source position."_s},
        {events + u"+0x0x10 1\n"_s, u"The capture contains an invalid source position."_s},
        {events + u"18446744073709551616 1\n"_s, u"The capture contains an invalid source position."_s},
        {events + u"cfn=g\ncalls=1,000 1\n1 1\n"_s, u"The capture contains an invalid call count."_s},
        {events + u"cfn=g\ncalls=0x10 1\n1 1\n"_s, u"The capture contains an invalid call count."_s},
        {events + u"1 1 2\n"_s, u"The capture has more counters than declared event metrics."_s},
        {u"fn=main\n1 1\n"_s, u"The capture has costs without a function or event header."_s},
        {events + u"events: Other\n1 1\n"_s, u"This capture changes its event metrics between parts."_s},
        {u"events: a b\nevents: b a\n"_s, u"This capture changes its event metrics between parts."_s},
        {u"positions: line line\n"_s, u"The capture contains invalid position columns."_s},
        {u"positions: instr line\nevents: Time\nfn=main\n1\n"_s,
         u"The capture contains an incomplete cost line."_s},
        {events, u"This is not a complete Cachegrind or Callgrind capture."_s},
        {events + u"cfn=g\ncalls=1 1\n"_s, u"This is not a complete Cachegrind or Callgrind capture."_s},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(parseOutcome(text), expected) << text.toStdString();
    }
    // A comment or header line may stand between a call and its cost record.
    EXPECT_EQ(parseOutcome(events + u"cfn=g\ncalls=1 0 0\n# note\nversion: 1\n1 1\n"_s), u"ok"_s);
    EXPECT_EQ(parseOutcome(events + u"events: Time\n1 1\n"_s), u"ok"_s);
    // Every C notation of a number still reads.
    const InspectorProfile notations =
        InspectorProfiler::parse(events + u"0xA +1.5e1\n+2 .5\n-1 -2.\ncfn=g\ncalls=+2.5 0x1\n3 1E-1\n"_s);
    EXPECT_EQ(notations.totals, (std::vector<double>{13.5}));
    ASSERT_EQ(notations.calls.size(), 1u);
    EXPECT_EQ(notations.calls[0].count, 2.5);
    EXPECT_EQ(notations.calls[0].targetLine, 1);
    EXPECT_DOUBLE_EQ(notations.calls[0].costs[0], 0.1);
    std::map<std::int64_t, double> lines;
    for (const InspectorProfileLine &line : notations.lines) {
        lines[line.line] = line.totalCosts[0];
    }
    EXPECT_EQ(lines, (std::map<std::int64_t, double>{{3, 0.1}, {10, 15}, {11, -2}, {12, 0.5}}));

    QString big = events + u"1 1\n"_s;
    big += QString(InspectorProfiler::largestText - big.size(), u'#');
    EXPECT_EQ(parseOutcome(big), u"ok"_s);
    EXPECT_EQ(parseOutcome(big + u'#'), u"The profiling capture exceeds 32 MB."_s);

    QString many = u"events: Time\nfl=a.php\n"_s;
    for (int index = 0; index <= 100'000; ++index) {
        many += u"fn=f"_s + QString::number(index) + u"\n1 1\n"_s;
    }
    EXPECT_EQ(parseOutcome(many), u"This capture contains too many functions or cost records."_s);
}

TEST(InspectorProfilerTest, IndexesAndFormatsAProfile)
{
    const InspectorProfile profile = InspectorProfiler::parse(
        header +
        u"fn=(1) outer\n1 100 200\nfn=(2) inner\n5 10 0\nfn=(3) Other\n7 10 0\nfn=(1)\ncfn=(2)\ncalls=1 5\n"
        u"12 40 8\ncalls=1 5\n14 60 8\n"_s);
    const InspectorProfileIndex index(profile);
    const QString outer = InspectorProfileFunction::identifier(u"/site/index.php"_s, u"outer"_s);
    const QString inner = InspectorProfileFunction::identifier(u"/site/index.php"_s, u"inner"_s);
    const std::vector<InspectorProfileCall> callees = index.callees(outer, 0);
    ASSERT_EQ(callees.size(), 2u) << "two call sites are two edges";
    EXPECT_EQ(callees[0].sourceLine, 14);
    EXPECT_EQ(index.callers(inner, 0).size(), 2u);
    EXPECT_EQ(profile.callers(inner, 0), index.callers(inner, 0));
    EXPECT_TRUE(index.callers(inner, 2).empty());

    QStringList names;
    for (const InspectorProfileFunction &function : index.sortedFunctions(0, u"Self"_s, u"INDEX"_s)) {
        names << function.name;
    }
    EXPECT_EQ(names, (QStringList{u"outer"_s, u"Other"_s, u"inner"_s}))
        << "a search matching the file keeps the function; equal costs go by file, then name";
    names.clear();
    for (const InspectorProfileFunction &function : index.sortedFunctions(0, u"Total"_s, u"NNE"_s)) {
        names << function.name;
    }
    EXPECT_EQ(names, QStringList{u"inner"_s});
    EXPECT_TRUE(index.sortedFunctions(5, u"Calls"_s, QString()).empty());

    EXPECT_EQ(profile.formatted(123456, 0), u"1.235 ms"_s);
    InspectorProfile renamed = profile;
    renamed.metrics = {u"Time"_s, u"Memory_(bytes)"_s, u"Instructions"_s};
    EXPECT_EQ(renamed.formatted(2500, 0), u"2.500 ms"_s);
    EXPECT_EQ(renamed.formatted(2048, 1), memorySizeText(2048));
    EXPECT_EQ(renamed.formatted(3.4, 2), u"3"_s);
    EXPECT_EQ(renamed.formatted(1, 7), u"\u2014"_s);

    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(test::outcome([&] { InspectorProfileIndex unused(profile, cancelled); }), u"cancelled"_s);
}

TEST(InspectorProfileGraphTest, SplitsEachBarBetweenItsCallsAndItsOwnCost)
{
    // main (own 25) calls work (75); spin calls itself; ping and pong call only each other.
    const InspectorProfile profile = InspectorProfiler::parse(
        u"events: Time\nfl=a.php\nfn=main\n1 25\ncfn=work\ncalls=1 2\n3 75\nfn=work\n2 75\n"
        u"fn=spin\n9 10\ncfn=spin\ncalls=1 9\n9 5\nfn=ping\n20 1\ncfn=pong\ncalls=1 30\n21 1\n"
        u"fn=pong\n30 1\ncfn=ping\ncalls=1 20\n31 1\n"_s);
    const InspectorProfileGraph graph = InspectorProfileGraph::build(profile, 0, std::nullopt, 1'500, 48);
    std::map<QString, InspectorProfileFrame> frames;
    for (const InspectorProfileFrame &frame : graph.frames) {
        frames.emplace(frame.id, frame);
    }
    const auto function = [](const QString &name) {
        return InspectorProfileFunction::identifier(u"a.php"_s, name);
    };
    ASSERT_TRUE(frames.contains(u"0"_s));
    EXPECT_EQ(frames[u"0"_s].functionID, function(u"main"_s));
    EXPECT_NEAR(frames[u"0/0"_s].width / frames[u"0"_s].width, 0.75, 1e-12);
    EXPECT_EQ(frames[u"0/self"_s].kind, InspectorProfileFrame::Kind::selfCost);
    EXPECT_NEAR(frames[u"0/self"_s].start, frames[u"0/0"_s].start + frames[u"0/0"_s].width, 1e-12);
    EXPECT_FALSE(frames.contains(u"0/0/self"_s)) << "a function without calls gets no own-cost frame";
    EXPECT_EQ(frames[u"1/0"_s].kind, InspectorProfileFrame::Kind::recursive) << "spin in spin";
    EXPECT_FALSE(frames.contains(u"1/0/0"_s));
    // The cycle enters through the candidate that sorts first.
    EXPECT_EQ(frames[u"2"_s].functionID, function(u"ping"_s));
    EXPECT_EQ(frames.size(), graph.frames.size());
    EXPECT_FALSE(graph.isTruncated);

    const InspectorProfileGraph shallow = InspectorProfileGraph::build(profile, 0, std::nullopt, 1'500, 1);
    EXPECT_EQ(shallow.frames.front().kind, InspectorProfileFrame::Kind::truncated);
    EXPECT_TRUE(shallow.isTruncated);
    EXPECT_TRUE(InspectorProfileGraph::build(profile, 0, u"nothing"_s, 1'500, 48).frames.size() <
                graph.frames.size());
    EXPECT_TRUE(InspectorProfileGraph::build(profile, 1, std::nullopt, 1'500, 48).frames.empty());
    EXPECT_TRUE(InspectorProfileGraph::build(profile, 0, std::nullopt, 0, 48).frames.empty());
    const InspectorProfileGraph focused =
        InspectorProfileGraph::build(profile, 0, function(u"work"_s), 1'500, 48);
    ASSERT_EQ(focused.frames.size(), 1u);
    EXPECT_EQ(focused.total, 75);

    InspectorProfileGraph widths;
    widths.frames = {InspectorProfileFrame{.id = u"a"_s, .width = 0.003},
                     InspectorProfileFrame{.id = u"b"_s, .width = 0.0029}};
    ASSERT_EQ(widths.displayFrames(1'000, 3).size(), 1u);
    EXPECT_TRUE(widths.displayFrames(0, 3).empty());
    EXPECT_TRUE(widths.displayFrames(std::numeric_limits<double>::infinity(), 3).empty());
    EXPECT_EQ(InspectorProfileFrame::kindFromText(u"selfCost"_s), InspectorProfileFrame::Kind::selfCost);
    EXPECT_FALSE(InspectorProfileFrame::kindFromText(u"SelfCost"_s));
}

} // namespace
} // namespace kiv
