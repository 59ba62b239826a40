#pragma once

#include "app/model/AppModel.h"
#include "app/views/debugger/DebuggerPageContext.h"

namespace kiv::test {

/// The pieces of `model` a debugging page is handed, as the window hands them.
inline DebuggerPageContext debuggerPages(AppModel &model)
{
    return {
        .runner = &model.runner(),
        .viewState = &model.viewState(),
        .sites = &model.sites(),
        .runtimes = &model.runtimes(),
        .runtimeChanges = &model.runtimeChanges(),
        .siteSettings = &model.siteSettings(),
        .profiling = &model.profiling(),
        .projects = &model.projects(),
        .localRouting = &model.localRouting(),
        .webViews = &model.webViews(),
    };
}

} // namespace kiv::test
