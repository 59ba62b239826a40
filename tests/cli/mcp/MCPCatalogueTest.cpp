#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cli/mcp/MCPCatalogue.h"

using kiv::MCPTool;
using kiv::front::ControlValue;
namespace MCPCatalogue = kiv::MCPCatalogue;

namespace {

/// Every command word the command router answers for the command line and agents.
const std::set<std::string> controlWords{
    "capture.status",      "capture.start", "capture.pause",     "capture.resume",    "capture.stop",
    "sites.list",          "runtimes.list", "services.list",     "runtimes.composer", "sites.add",
    "sites.park",          "sites.proxy",   "sites.start",       "sites.stop",        "sites.url",
    "sites.logs",          "sites.inspect", "sites.remove",      "sites.secure",      "sites.unsecure",
    "sites.php",           "sites.node",    "sites.export",      "sites.import",      "tasks.list",
    "tasks.start",         "tasks.stop",    "tasks.logs",        "sharing.list",      "sharing.start",
    "sharing.start-saved", "sharing.stop",  "sharing.stop-site", "runtimes.default",  "runtimes.install",
    "runtimes.remove",     "services.add",  "services.install",  "services.start",    "services.stop",
    "services.restart",    "services.logs", "services.env",      "services.remove",   "services.clone",
    "services.autostart",
};

std::vector<std::string> namesWhere(bool (*hint)(const ControlValue &))
{
    std::vector<std::string> names;
    for (const MCPTool &tool : MCPCatalogue::tools()) {
        if (hint(*tool.specification().find("annotations"))) {
            names.push_back(tool.name);
        }
    }
    return names;
}

TEST(MCPCatalogue, OffersEveryToolOnceOverAKnownCommand)
{
    const std::vector<MCPTool> &tools = MCPCatalogue::tools();
    ASSERT_EQ(tools.size(), 44u);
    EXPECT_EQ(tools.front().name, "kiv_capture_status");
    EXPECT_EQ(tools.back().name, "kiv_service_environment");
    std::set<std::string> names;
    std::set<std::string> commands;
    for (const MCPTool &tool : tools) {
        SCOPED_TRACE(tool.name);
        EXPECT_TRUE(names.insert(tool.name).second);
        EXPECT_TRUE(commands.insert(tool.command).second);
        EXPECT_EQ(tool.name.rfind("kiv_", 0), 0u);
        EXPECT_EQ(controlWords.count(tool.command), 1u);
        EXPECT_EQ(MCPCatalogue::find(tool.name), &tool);
    }
    EXPECT_EQ(MCPCatalogue::find("kiv_Sites"), nullptr);
    EXPECT_EQ(MCPCatalogue::find("kiv_sites "), nullptr);
}

TEST(MCPCatalogue, DescribesEachToolWithAStrictStringSchema)
{
    for (const MCPTool &tool : MCPCatalogue::tools()) {
        SCOPED_TRACE(tool.name);
        const ControlValue specification = tool.specification();
        std::vector<std::string> keys;
        for (const auto &member : specification.members()) {
            keys.push_back(member.first);
        }
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, (std::vector<std::string>{"annotations", "description", "inputSchema", "name"}));
        EXPECT_EQ(specification.find("name")->text(), tool.name);
        EXPECT_FALSE(specification.find("description")->text().empty());

        const ControlValue &schema = *specification.find("inputSchema");
        EXPECT_EQ(schema.members().size(), 4u);
        EXPECT_EQ(*schema.find("type"), ControlValue("object"));
        EXPECT_EQ(*schema.find("additionalProperties"), ControlValue(false));
        const ControlValue &properties = *schema.find("properties");
        ASSERT_EQ(properties.kind(), ControlValue::Kind::object);
        EXPECT_EQ(properties.members().size(), tool.properties.size());
        for (const auto &[name, property] : properties.members()) {
            EXPECT_EQ(property.members().size(), 2u);
            EXPECT_EQ(*property.find("type"), ControlValue("string"));
            EXPECT_FALSE(property.find("description")->text().empty());
        }
        const ControlValue &required = *schema.find("required");
        ASSERT_EQ(required.kind(), ControlValue::Kind::array);
        ASSERT_EQ(required.elements().size(), tool.required.size());
        for (std::size_t index = 0; index < tool.required.size(); ++index) {
            EXPECT_EQ(required.elements()[index].text(), tool.required[index]);
            EXPECT_NE(properties.find(tool.required[index]), nullptr);
        }
        const ControlValue &annotations = *specification.find("annotations");
        EXPECT_EQ(annotations.members().size(), 3u);
        for (const char *hint : {"readOnlyHint", "destructiveHint", "openWorldHint"}) {
            EXPECT_EQ(annotations.find(hint)->kind(), ControlValue::Kind::boolean);
        }
    }
}

TEST(MCPCatalogue, MarksReadOnlyDestructiveAndOpenWorldTools)
{
    const auto readOnly = [](const ControlValue &hints) { return hints.find("readOnlyHint")->boolean(); };
    const auto destructive = [](const ControlValue &hints) {
        return hints.find("destructiveHint")->boolean();
    };
    const auto openWorld = [](const ControlValue &hints) { return hints.find("openWorldHint")->boolean(); };
    EXPECT_EQ(
        namesWhere(readOnly),
        (std::vector<std::string>{"kiv_capture_status", "kiv_project_tasks", "kiv_project_task_logs",
                                  "kiv_shares", "kiv_sites", "kiv_runtimes", "kiv_services", "kiv_site_logs",
                                  "kiv_service_logs", "kiv_site_details", "kiv_service_environment"}));
    EXPECT_EQ(namesWhere(destructive),
              (std::vector<std::string>{"kiv_remove_site", "kiv_remove_runtime", "kiv_remove_service"}));
    EXPECT_EQ(
        namesWhere(openWorld),
        (std::vector<std::string>{"kiv_start_project_task", "kiv_start_share", "kiv_start_saved_tunnel",
                                  "kiv_install_runtime", "kiv_install_composer", "kiv_install_service"}));
    EXPECT_EQ(namesWhere([](const ControlValue &hints) {
                  return hints.find("readOnlyHint")->boolean() &&
                         (hints.find("destructiveHint")->boolean() || hints.find("openWorldHint")->boolean());
              }),
              std::vector<std::string>{});
}

TEST(MCPCatalogue, WritesTheSchemasAgentsRead)
{
    EXPECT_EQ(MCPCatalogue::find("kiv_sites")->specification().sortedCompactJson(),
              R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},)"
              R"("description":"List KIV sites and their live app-owned status.",)"
              R"("inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},)"
              R"("name":"kiv_sites"})");
    EXPECT_EQ(MCPCatalogue::find("kiv_add_proxy")->required, (std::vector<std::string>{"name", "target"}));
    const MCPTool &tunnel = *MCPCatalogue::find("kiv_start_saved_tunnel");
    EXPECT_EQ(tunnel.required, (std::vector<std::string>{"tunnel", "confirmPublic"}));
    // Only the user accepts a connector's dashboard routes; the tool does not offer it.
    EXPECT_FALSE(tunnel.declares("acceptDashboard"));
    EXPECT_EQ(MCPCatalogue::find("kiv_site_logs")->description,
              "Read the last 100KB of a linked site\u2019s local logs.");

    std::vector<std::string> withoutArguments;
    for (const MCPTool &tool : MCPCatalogue::tools()) {
        if (tool.properties.empty()) {
            withoutArguments.push_back(tool.name);
        }
    }
    EXPECT_EQ(withoutArguments,
              (std::vector<std::string>{"kiv_capture_status", "kiv_pause_capture", "kiv_resume_capture",
                                        "kiv_stop_capture", "kiv_sites", "kiv_runtimes", "kiv_services",
                                        "kiv_install_composer"}));
}

} // namespace
