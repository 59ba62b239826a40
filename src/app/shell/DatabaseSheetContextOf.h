#pragma once

#include "app/model/DatabaseSheetContext.h"

namespace kiv {

class AppModel;

/// The runner, view state, managers and settings of `model` that the database sheets are handed.
DatabaseSheetContext databaseSheetContextOf(AppModel &model);

} // namespace kiv
