#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kiv::routing {

/// Where the resolver file lives and how the system resolver learns of a change. The helper's
/// entry passes the real places; tests pass folders of a temporary root.
struct ResolverPlace
{
    /// The resolver's drop-in folder (made 0755 when missing).
    std::string directory;
    /// The user who must own the folders and every file read from them.
    uid_t owner = 0;
    /// The protected folder (0700) that keeps a resolver file taken over at a hand-over start.
    std::optional<std::string> backupDirectory;
    /// Run after the file in `directory` changed, so that the resolver reads it again; empty
    /// where no resolver service runs.
    std::vector<std::string> reloadCommand;
};

/// The resolver drop-in that sends look-ups of `.test` names, and only those, to 127.0.0.1
/// port 53. Another tool's file of that name is never overwritten or deleted, except that a
/// plain localhost resolver is backed up and replaced at a hand-over start and put back by
/// `remove`. Every file is reached through a descriptor of its checked folder, without following
/// a symbolic link at the last step; every file read must belong to the place's owner and must
/// not be writable by group or others.
class ResolverFile
{
public:
    /// The helper's own file: exactly these bytes.
    static constexpr std::string_view contents = "# Marlo local routing v1\n"
                                                 "[Resolve]\n"
                                                 "DNS=127.0.0.1:53\n"
                                                 "Domains=~test\n";
    static constexpr std::string_view fileName = "kiv-test.conf";
    static constexpr std::string_view backupName = "resolver-test.original";

    /// Makes the folder hold the helper's file; with `replacingRecognizedResolver`, a plain
    /// localhost resolver found there is backed up first. Throws HelperError.
    static void install(const ResolverPlace &place, bool replacingRecognizedResolver);
    /// Takes the helper's file away (a file with other bytes is left alone) and puts a backed-up
    /// resolver back. Throws HelperError.
    static void remove(const ResolverPlace &place);
    /// Whether `bytes` are a plain localhost resolver for `.test`: a `[Resolve]` section that
    /// only sets `DNS=127.0.0.1` (or `127.0.0.1:53`) and `Domains=~test`, with comments and
    /// blank lines allowed around them.
    static bool recognizesLocalhostResolver(std::string_view bytes);
};

} // namespace kiv::routing
