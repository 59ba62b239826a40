#pragma once

class QProgressBar;
class QString;
class QWidget;

namespace kiv {

/// The small indeterminate bar beside a status text while work of unknown length runs, named
/// `accessibleName` for screen readers.
QProgressBar *miniProgress(const QString &accessibleName, QWidget *parent);

} // namespace kiv
