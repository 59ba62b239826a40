#include "cli/front/ShimCommand.h"

#include "cli/front/FullClient.h"

namespace kiv::front {

RuntimeCommand buildShimCommand(Tool tool, const std::string &directory, const std::string &root,
                                const Environment &environment)
{
    ShimInventory::requirePresent(root);
    const CommandInventory inventory{
        .load =
            [&root](const ShimInventory::Offer &offer, const ShimInventory::Families &offered) {
                return ShimInventory::load(root, offer, offered);
            },
        .verifyManagedBun =
            [&root](const Installation &bun) {
                FullClient::requireManagedBun(root, bun.executablePath, bun.version);
            },
    };
    return buildCommand(tool, directory, root, environment, inventory);
}

} // namespace kiv::front
