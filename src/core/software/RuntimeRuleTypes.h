#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QString>

#include "core/foundation/EnvironmentMap.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/software/RuntimeCommand.h"
#include "core/software/RuntimeInstallation.h"
#include "core/software/RuntimeProjectPin.h"
#include "core/software/RuntimeTool.h"
#include "runtimerules/FrontError.h"
#include "runtimerules/ProjectPins.h"
#include "runtimerules/ToolCommand.h"

namespace kiv {

/// The pin and command rules live in plain C++ that the terminal front program runs without Qt;
/// the app applies the same rules through these conversions, so both pick the same runtime.
/// Texts cross as UTF-8.
namespace RuntimeRuleTypes {

front::Family toRules(RuntimeFamily family);
front::Tool toRules(RuntimeTool tool);
front::Installation toRules(const RuntimeInstallation &installation);
std::vector<front::Installation> toRules(const std::vector<RuntimeInstallation> &installations);
std::optional<front::Pin> toRules(const std::optional<RuntimeProjectPin> &pin);
/// Node.js aliases and environments alike.
std::map<std::string, std::string> toRules(const std::map<QString, QString> &texts);
std::optional<std::string> toRules(const std::optional<QString> &text);

/// UTF-8 bytes as the rules read them; valid while `bytes` lives.
inline std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

RuntimeInstallation fromRules(const front::Installation &installation);
std::optional<PHPRuntimeVersion> fromRules(const std::optional<front::PHPVersion> &version);
std::optional<RuntimeProjectPin> fromRules(const std::optional<front::Pin> &pin);
RuntimeCommand fromRules(const front::RuntimeCommand &command);

[[noreturn]] void throwAsKIVError(const front::FrontError &error);

/// Runs `rule` and rethrows its sentence as KIVError; other errors pass unchanged.
template <typename Rule> auto applying(Rule &&rule) -> decltype(rule())
{
    try {
        return rule();
    } catch (const front::FrontError &error) {
        throwAsKIVError(error);
    }
}

} // namespace RuntimeRuleTypes
} // namespace kiv
