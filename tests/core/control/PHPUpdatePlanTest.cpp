#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/control/PHPUpdatePlan.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

PHPUpdatePlan planWithTwoRunningSites()
{
    PHPUpdatePlan plan;
    plan.source = u"8.5"_s;
    plan.fromVersion = u"8.5.11"_s;
    plan.toVersion = u"8.5.12"_s;
    plan.packageID = u"php-8.5.12-x86_64"_s;
    plan.sourcePath = u"/data/runtimes/php/8.5.11/bin/php"_s;
    plan.updateAvailable = true;
    plan.advancesDefault = true;
    plan.affectedSites = {
        {QUuid::fromString(u"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"_s), u"blog"_s, u"8.5.11"_s, u"8.5.12"_s,
         true},
        {QUuid::createUuid(), u"idle"_s, u"8.5.11"_s, u"8.5.12"_s, false},
        {QUuid::createUuid(), u"shop"_s, u"8.5.11"_s, u"8.5.12"_s, true},
    };
    plan.confirmation = QString(64, u'a');
    return plan;
}

TEST(PHPUpdatePlan, SummarisesTheReviewedChange)
{
    PHPUpdatePlan plan = planWithTwoRunningSites();
    EXPECT_EQ(plan.text(), u"PHP 8.5.11 \u2192 8.5.12\n"
                           u"The global PHP default follows this patch update.\n"
                           u"Restart PHP for: blog, shop.\n"
                           u"Exact project pins and other PHP lines stay unchanged."_s);

    plan.packageUpdate = true;
    plan.advancesDefault = false;
    plan.localFile = u"/tmp/php.kiv-runtime"_s;
    plan.affectedSites.clear();
    EXPECT_EQ(plan.text(), u"PHP 8.5.11: update its KIV package\n"
                           u"Local package: /tmp/php.kiv-runtime\n"
                           u"The global PHP default stays unchanged.\n"
                           u"No running sites need a restart.\n"
                           u"Exact project pins and other PHP lines stay unchanged."_s);

    plan.updateAvailable = false;
    EXPECT_EQ(plan.text(), u"PHP 8.5.11 is already current for this request."_s);
}

TEST(PHPUpdatePlan, TravelsAsJsonWithTheLocalFileOnlyWhenPresent)
{
    const PHPUpdatePlan plan = planWithTwoRunningSites();
    const nlohmann::json json = plan;
    EXPECT_FALSE(json.contains("localFile"));
    EXPECT_EQ(json.at("affectedSites").at(0).at("id"), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(json.get<PHPUpdatePlan>(), plan);

    PHPUpdatePlan local = plan;
    local.localFile = u"/tmp/php.kiv-runtime"_s;
    EXPECT_EQ(nlohmann::json(local).get<PHPUpdatePlan>(), local);

    nlohmann::json withoutConfirmation = json;
    withoutConfirmation.erase("confirmation");
    EXPECT_THROW(withoutConfirmation.get<PHPUpdatePlan>(), nlohmann::json::exception);
    nlohmann::json wrongType = json;
    wrongType["updateAvailable"] = "yes";
    EXPECT_THROW(wrongType.get<PHPUpdatePlan>(), nlohmann::json::exception);
}

} // namespace
} // namespace kiv
