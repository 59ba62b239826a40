#pragma once

#include <QString>

#include "core/services/instances/ServiceInstance.h"

namespace kiv {

/// What a finished WordPress site creation made.
struct WordPressProjectResult
{
    QString directory;        ///< the site folder at its destination
    ServiceInstance database; ///< the site's own database service, as the registry holds it
    QString version;          ///< the WordPress release, as the release service named it

    friend bool operator==(const WordPressProjectResult &, const WordPressProjectResult &) = default;
};

} // namespace kiv
