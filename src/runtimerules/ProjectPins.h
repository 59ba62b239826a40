#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtimerules/FrontRuntime.h"

namespace kiv::front {

/// A version a project asks for, and the file it came from (none for a site record's pin).
struct Pin
{
    std::string version;
    std::optional<std::string> source;
    friend bool operator==(const Pin &, const Pin &) = default;
};

using NodeAliases = std::map<std::string, std::string>;

/// Picks the installation that `ProjectPins::resolve` would pick while the installations stream
/// past, keeping only the best so far, so a large inventory is never held in memory. Only a
/// Node.js alias pin keeps the Node.js installations, because the aliases come later.
class InstallationChoice
{
public:
    InstallationChoice(Family family, std::optional<Pin> pin);
    /// Installations of other families are ignored.
    void offer(const Installation &installation);
    /// The choice; throws FrontError when a pin is malformed or nothing satisfies it.
    std::optional<Installation> result(const NodeAliases &nodeAliases) const;

private:
    enum class Rule
    {
        none,
        latest,
        match,
        alias
    };
    void keepBetter(std::optional<Installation> &best, const Installation &candidate) const;
    bool matches(const std::string &version, const std::string &wanted) const;
    std::string location() const;

    Family m_family;
    std::optional<Pin> m_pin;
    Rule m_rule = Rule::none;
    std::string m_wanted;
    bool m_allowPrereleases = false;
    bool m_supported = true;
    std::optional<Installation> m_best;       ///< pin rules; without a pin the default
    std::optional<Installation> m_bestStable; ///< without a pin
    std::vector<Installation> m_aliasCandidates;
};

/// Finding a project's pin and turning it into one installed runtime. Never substitutes another
/// version: a pin nothing satisfies is an error with a sentence for the user.
namespace ProjectPins {

/// `value` as a pin when it is not blank, kept as written (untrimmed); otherwise nothing.
std::optional<Pin> explicitPin(const std::optional<std::string> &value);

/// The pin for `directory`: a non-blank `explicitPin` as it is, else the project manifest
/// ("kiv.json", else "marlo.json"; only with `includeManifest`, never for Bun) or the family's pin
/// file in the folder or the nearest parent. Throws FrontError for an unreadable manifest or pin
/// file and for a folder nested too deeply.
std::optional<Pin> find(Family family, const std::string &directory,
                        const std::optional<std::string> &explicitPin, bool includeManifest);
/// `find` for a folder whose links are already resolved: a shim asks for every family's pin of
/// one folder, and resolving it again costs a system call per component each time.
std::optional<Pin> findInResolved(Family family, std::string folder,
                                  const std::optional<std::string> &explicitPin, bool includeManifest);

/// The installation `pin` selects, or without a pin the default (else the newest stable) one.
/// Throws FrontError when a pin is malformed or nothing installed satisfies it.
std::optional<Installation> resolve(const std::vector<Installation> &installations, Family family,
                                    const std::optional<Pin> &pin, const NodeAliases &nodeAliases);

/// The installations of `family`, newest first; for equal versions "KIV" first, then by source
/// and executable path.
std::vector<Installation> ordered(const std::vector<Installation> &installations, Family family);

} // namespace ProjectPins
} // namespace kiv::front
