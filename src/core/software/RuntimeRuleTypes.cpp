#include "core/software/RuntimeRuleTypes.h"

#include "core/foundation/KIVError.h"

namespace kiv::RuntimeRuleTypes {

namespace {

std::string text(const QString &value)
{
    return value.toStdString();
}

QString text(const std::string &value)
{
    return QString::fromStdString(value);
}

RuntimeFamily fromRules(front::Family family)
{
    switch (family) {
    case front::Family::php:
        return RuntimeFamily::php;
    case front::Family::node:
        return RuntimeFamily::node;
    case front::Family::bun:
        return RuntimeFamily::bun;
    }
    Q_ASSERT(false && "every family of the rules is a runtime family");
    return RuntimeFamily::php;
}

} // namespace

front::Family toRules(RuntimeFamily family)
{
    switch (family) {
    case RuntimeFamily::php:
        return front::Family::php;
    case RuntimeFamily::node:
        return front::Family::node;
    case RuntimeFamily::bun:
        return front::Family::bun;
    }
    Q_ASSERT(false && "every runtime family is a family of the rules");
    return front::Family::php;
}

front::Tool toRules(RuntimeTool tool)
{
    const std::optional<front::Tool> converted = front::toolFromWord(text(rawValue(tool)));
    Q_ASSERT(converted && "every runtime tool is a shim word");
    return *converted;
}

front::Installation toRules(const RuntimeInstallation &installation)
{
    return {toRules(installation.family), text(installation.version), text(installation.executablePath),
            text(installation.source), installation.isDefault};
}

std::vector<front::Installation> toRules(const std::vector<RuntimeInstallation> &installations)
{
    std::vector<front::Installation> converted;
    converted.reserve(installations.size());
    for (const RuntimeInstallation &installation : installations) {
        converted.push_back(toRules(installation));
    }
    return converted;
}

std::optional<front::Pin> toRules(const std::optional<RuntimeProjectPin> &pin)
{
    if (!pin) {
        return std::nullopt;
    }
    return front::Pin{text(pin->version), toRules(pin->source)};
}

std::map<std::string, std::string> toRules(const std::map<QString, QString> &texts)
{
    std::map<std::string, std::string> converted;
    for (const auto &[name, value] : texts) {
        converted.emplace(text(name), text(value));
    }
    return converted;
}

std::optional<std::string> toRules(const std::optional<QString> &value)
{
    return value ? std::optional<std::string>(text(*value)) : std::nullopt;
}

RuntimeInstallation fromRules(const front::Installation &installation)
{
    return {fromRules(installation.family), text(installation.version), text(installation.executablePath),
            text(installation.source), installation.isDefault};
}

std::optional<PHPRuntimeVersion> fromRules(const std::optional<front::PHPVersion> &version)
{
    if (!version) {
        return std::nullopt;
    }
    // The stages are declared in the same order on both sides.
    const std::optional<PHPRuntimeVersion::Stage> stage =
        phpRuntimeStageFromRawValue(static_cast<int>(version->stage));
    Q_ASSERT(stage && "every stage of the rules is a PHP runtime stage");
    return PHPRuntimeVersion{version->major, version->minor, version->patch, *stage, version->sequence};
}

std::optional<RuntimeProjectPin> fromRules(const std::optional<front::Pin> &pin)
{
    if (!pin) {
        return std::nullopt;
    }
    return RuntimeProjectPin{text(pin->version),
                             pin->source ? std::optional<QString>(text(*pin->source)) : std::nullopt};
}

RuntimeCommand fromRules(const front::RuntimeCommand &command)
{
    RuntimeCommand converted{.executable = text(command.executable),
                             .installation = fromRules(command.installation),
                             .pin = fromRules(command.pin)};
    for (const std::string &argument : command.arguments) {
        converted.arguments << text(argument);
    }
    for (const auto &[name, value] : command.environment) {
        converted.environment.emplace(text(name), text(value));
    }
    return converted;
}

void throwAsKIVError(const front::FrontError &error)
{
    throw KIVError(QString::fromStdString(error.what()));
}

} // namespace kiv::RuntimeRuleTypes
