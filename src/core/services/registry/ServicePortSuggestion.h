#pragma once

namespace kiv {

/// Where a new service's port is looked for when none is given: from the kind's default port
/// upwards (`standard()`, the app's), or, with `first` set, only from `first` to `last` whatever
/// the kind.
struct ServicePortSuggestion
{
    int first = 0;
    int last = 65534;
    static ServicePortSuggestion standard() { return {}; }
};

} // namespace kiv
