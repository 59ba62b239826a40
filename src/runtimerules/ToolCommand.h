#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimerules/FrontRuntime.h"
#include "runtimerules/ProjectPins.h"
#include "runtimerules/ShimInventory.h"

namespace kiv::front {

using Environment = std::map<std::string, std::string>;

/// The shim words, in their fixed order.
enum class Tool
{
    php,
    node,
    npm,
    npx,
    composer,
    corepack,
    laravel,
    cpx,
    bun,
    bunx
};

std::optional<Tool> toolFromWord(std::string_view word);
std::string word(Tool tool);
Family familyOf(Tool tool);

/// The exact program, leading arguments and whole environment a shim runs.
struct RuntimeCommand
{
    std::string executable; ///< absolute, links resolved
    std::vector<std::string> arguments;
    Environment environment;
    Installation installation;
    std::optional<Pin> pin;
};

/// What the builder is given besides the files it reads itself. A shim streams the inventory from
/// its file and has the full client prove a managed Bun; the app hands over the inventory it holds
/// and checks the receipt itself.
struct CommandInventory
{
    /// Hands each installation of the `offered` families to `offer` (it may hand over the others
    /// too) and returns the Composer path, the Node.js aliases and, for families it did not hand
    /// over, their unpinned choices.
    std::function<ShimInventory(const ShimInventory::Offer &offer, const ShimInventory::Families &offered)>
        load;
    /// Throws when a managed Bun does not match its signed receipt.
    std::function<void(const Installation &installation)> verifyManagedBun;
};

/// Builds the command of `tool` for `directory`: the site pin of the registered site containing
/// the folder, else the project's pins, resolved strictly against the runtime inventory; the tool
/// beside the runtime; the PHP configuration profile; and a PATH that puts the resolved runtime
/// first. Reads only the site registry, the pins and the profile besides what `inventory` gives.
/// Throws FrontError (or what `inventory` throws), the inventory's faults before the pins' as the
/// app reports them.
RuntimeCommand buildCommand(Tool tool, const std::string &directory, const std::string &root,
                            const Environment &environment, const CommandInventory &inventory);

} // namespace kiv::front
