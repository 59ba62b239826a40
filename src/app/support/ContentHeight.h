#pragma once

class QWidget;

namespace kiv {

/// Keeps the window `sheet` exactly as tall as its content at its width, recomputed whenever the
/// content changes (a row shown or hidden, a longer error sentence), so it grows and shrinks with
/// it and never keeps blank bands. The width stays the caller's.
void followContentHeight(QWidget *sheet);

} // namespace kiv
