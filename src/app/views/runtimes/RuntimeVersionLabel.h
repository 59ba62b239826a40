#pragma once

#include <optional>

#include <QWidget>

#include "core/runtimes/RuntimeVersionLine.h"

namespace kiv {

/// The first cell of a release line's row: the line, the version it shows and a badge for PHP
/// previews, Node.js support labels and Bun builds that keep an existing package.
class RuntimeVersionLabel final : public QWidget
{
    Q_OBJECT
public:
    explicit RuntimeVersionLabel(const RuntimeVersionLine &line, QWidget *parent = nullptr);

    /// The installed version when there is one, else the offered release's.
    static std::optional<QString> shownVersion(const RuntimeVersionLine &line);
    /// PHP only: the offered release's stage label, else that of the shown version.
    static std::optional<QString> previewLabel(const RuntimeVersionLine &line);
};

} // namespace kiv
