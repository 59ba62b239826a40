#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kiv::routing {

/// Where the resolver record lives. The helper's entry passes the real places; tests pass
/// folders of a temporary root.
struct ResolverPlace
{
    /// The record's folder (made 0755 when missing), which the app reads.
    std::string directory;
    /// The user who must own the folders and every file read from them.
    uid_t owner = 0;
    /// The protected folder (0700) that keeps a record taken over at a hand-over start.
    std::optional<std::string> backupDirectory;
};

/// The record of the `.test` route the helper keeps while it runs: a resolver file in the
/// classic form (the file's name is the domain, its line the name server) that the app reads to
/// learn whether the helper's route is in force. Another tool's file of that name is never
/// overwritten or deleted, except that a plain localhost resolver is backed up and replaced at a
/// hand-over start and put back by `remove`. Every file is reached through a descriptor of its
/// checked folder, without following a symbolic link at the last step; every file read must
/// belong to the place's owner and must not be writable by group or others.
class ResolverFile
{
public:
    /// The helper's own file: exactly these bytes.
    static constexpr std::string_view contents = "# Marlo local routing v1\n"
                                                 "nameserver 127.0.0.1\n";
    static constexpr std::string_view fileName = "test";
    static constexpr std::string_view backupName = "resolver-test.original";

    /// Makes the folder hold the helper's file; with `replacingRecognizedResolver`, a plain
    /// localhost resolver found there is backed up first. Throws HelperError.
    static void install(const ResolverPlace &place, bool replacingRecognizedResolver);
    /// Takes the helper's file away (a file with other bytes is left alone) and puts a backed-up
    /// resolver back. Throws HelperError.
    static void remove(const ResolverPlace &place);
    /// Whether `bytes` are a plain localhost resolver: at most 4096 bytes of UTF-8 whose only
    /// line with words (comments after "#" dropped, words split at Unicode white space) is
    /// "nameserver 127.0.0.1". A byte-order mark is a character like any other. The app judges
    /// a foreign file by the same rule; both sides run one shared table of cases.
    static bool recognizesLocalhostResolver(std::string_view bytes);
};

} // namespace kiv::routing
