#include "cli/PHPUpdateFlow.h"

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/control/ControlValueEncoding.h"
#include "core/control/PHPUpdatePlan.h"
#include "core/foundation/KIVError.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using front::ControlRequest;
using front::ControlResponse;

struct FileCloser
{
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

PHPUpdatePlan plan(bool updateAvailable = true)
{
    PHPUpdatePlan result;
    result.source = u"8.4"_s;
    result.fromVersion = u"8.4.1"_s;
    result.toVersion = u"8.4.2"_s;
    result.updateAvailable = updateAvailable;
    result.confirmation = QString(64, u'c');
    return result;
}

/// One run of the flow against an app that answers the plan request with `planReply` and the
/// apply request with `applyReply`.
struct FlowRun
{
    ControlResponse planReply;
    ControlResponse applyReply{"", true, "Updated PHP 8.4.1 to 8.4.2.", std::nullopt};
    std::string input;
    bool interactive = false;

    std::vector<ControlRequest> sent;
    std::string printed;
    int status = -1;
    QString error;

    void operator()(const QStringList &words)
    {
        File input(std::tmpfile());
        std::fwrite(this->input.data(), 1, this->input.size(), input.get());
        std::rewind(input.get());
        File output(std::tmpfile());
        PHPUpdateFlow flow({
            .send =
                [this](const ControlRequest &request) {
                    sent.push_back(request);
                    ControlResponse reply =
                        request.command == "runtimes.php-update-plan" ? planReply : applyReply;
                    reply.id = request.id;
                    return reply;
                },
            .input = input.get(),
            .output = output.get(),
            .inputIsTerminal = interactive,
        });
        try {
            status = flow.run(words);
        } catch (const KIVError &failure) {
            error = failure.message();
        }
        std::rewind(output.get());
        char buffer[4096];
        for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, output.get())) > 0;) {
            printed.append(buffer, count);
        }
    }
};

ControlResponse planReply(const PHPUpdatePlan &value)
{
    return ControlResponse{"", true, value.text().toStdString(), encodeControlValue(nlohmann::json(value))};
}

const QStringList update{u"php"_s, u"update"_s, u"8.4"_s};

TEST(PHPUpdateFlow, ChecksOrAppliesTheReviewedPlan)
{
    FlowRun check{planReply(plan())};
    check(update + QStringList{u"--check"_s, u"--yes"_s});
    EXPECT_EQ(check.status, 0);
    ASSERT_EQ(check.sent.size(), 1u) << "--check wins over --yes";
    EXPECT_EQ(check.sent[0].arguments, (std::map<std::string, std::string>{{"source", "8.4"}}));
    EXPECT_EQ(check.printed, plan().text().toStdString() + "\n");

    FlowRun current{planReply(plan(false))};
    current(update);
    EXPECT_EQ(current.status, 0);
    EXPECT_EQ(current.sent.size(), 1u) << "nothing to apply, so no prompt and no apply";

    FlowRun yes{planReply(plan())};
    yes(update + QStringList{u"--yes"_s, u"--to"_s, u"8.4.2"_s});
    EXPECT_EQ(yes.status, 0);
    ASSERT_EQ(yes.sent.size(), 2u);
    EXPECT_EQ(yes.sent[1].command, "runtimes.php-update");
    EXPECT_EQ(yes.sent[1].arguments,
              (std::map<std::string, std::string>{
                  {"source", "8.4"}, {"target", "8.4.2"}, {"confirmation", std::string(64, 'c')}}));
    EXPECT_EQ(yes.printed, "Updated PHP 8.4.1 to 8.4.2.\n") << "the plan is not printed with --yes";

    FlowRun refused{planReply(plan()),
                    ControlResponse{"", false, "The PHP update plan changed.", std::nullopt}};
    refused(update + QStringList{u"--yes"_s});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.printed, "The PHP update plan changed.\n");
}

TEST(PHPUpdateFlow, AsksBeforeApplyingOnlyOnATerminal)
{
    struct Case
    {
        const char *label;
        std::string input;
        bool interactive;
        std::size_t sent;
        std::string printedEnd;
        QString error;
    };
    const Case cases[] = {
        {"yes in capitals with spaces", "  YES \n", true, 2, "[y/N] Updated PHP 8.4.1 to 8.4.2.\n", {}},
        {"no", "n\n", true, 1, "[y/N] Cancelled. Nothing was updated.\n", {}},
        {"empty line", "\n", true, 1, "[y/N] Cancelled. Nothing was updated.\n", {}},
        {"end of input", "", true, 1, "[y/N] Cancelled. Nothing was updated.\n", {}},
        {"not a terminal", "y\n", false, 1, "",
         u"Review with --check, then add --yes to apply this PHP update without an interactive prompt."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        FlowRun run{planReply(plan())};
        run.input = c.input;
        run.interactive = c.interactive;
        run(update);
        EXPECT_EQ(run.sent.size(), c.sent);
        EXPECT_EQ(run.error, c.error);
        if (c.error.isEmpty()) {
            EXPECT_EQ(run.status, 0);
            EXPECT_TRUE(run.printed.starts_with(plan().text().toStdString() + "\nApply this PHP update? "))
                << run.printed;
            EXPECT_TRUE(run.printed.ends_with(c.printedEnd)) << run.printed;
        }
    }
}

TEST(PHPUpdateFlow, ReportsFailuresAsJsonWhenAsked)
{
    FlowRun bogus{planReply(plan())};
    bogus(update + QStringList{u"--json"_s, u"--bogus"_s});
    EXPECT_EQ(bogus.status, 1);
    EXPECT_TRUE(bogus.sent.empty());
    const nlohmann::json document = nlohmann::json::parse(bogus.printed);
    EXPECT_EQ(document.at("ok"), false);
    EXPECT_EQ(document.at("message"), "Unknown PHP update option: --bogus");
    EXPECT_FALSE(document.contains("data"));

    FlowRun unknown{ControlResponse{"", false, "Unknown command: runtimes.php-update-plan.", std::nullopt}};
    unknown(update);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.printed, "Unknown command: runtimes.php-update-plan.\n");

    FlowRun old{ControlResponse{"", true, "No items yet.", std::nullopt}};
    old(update);
    EXPECT_EQ(old.error, u"KIV did not return an update plan. Update KIV before using this command."_s);
}

} // namespace
} // namespace kiv
