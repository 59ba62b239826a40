#pragma once

class QLayout;
class QWidget;

namespace kiv {

/// Takes a row widget out of the window at once and deletes it later: the change that drops it
/// may come from a click on the row's own button, whose slot still runs.
void discardRow(QWidget *row);

/// Takes every item of `layout` out, but the first `keepFirst` and the last `keepLast` (an intro,
/// a closing stretch), so the rows can be built again: widgets go as `discardRow` says, nested
/// layouts are emptied the same way, spacings and stretches are deleted.
void removeRows(QLayout *layout, int keepFirst = 0, int keepLast = 0);

} // namespace kiv
