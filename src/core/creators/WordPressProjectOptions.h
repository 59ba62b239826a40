#pragma once

#include <QString>

namespace kiv {

/// What the user asked for in a new WordPress site. Nothing is trimmed or stored by `validate`.
struct WordPressProjectOptions
{
    QString name;            ///< also the new site folder's name
    QString parentDirectory; ///< the folder the site folder is made in
    QString title;
    QString administrator;
    QString email;
    QString password; ///< handed to WordPress through a private file only, never stored

    /// Throws KIVError with the sentence of the first failing rule. Looks at the disk: the site
    /// folder must not exist yet, so a later call can fail where an earlier one passed.
    void validate() const;
};

} // namespace kiv
