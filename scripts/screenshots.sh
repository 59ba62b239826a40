#!/usr/bin/env bash
# Renders the window's screenshots with the installed style and icon theme on a virtual display:
# the widget tests that write them run under Xvfb against real sites, and the pictures land in
# build/<preset>/screenshots/<area>/<name>.png for people to look at, each also drawn in the dark
# palette as <name>-dark.png beside it. No test compares pixels.
#
#   scripts/screenshots.sh          # the dev preset
#   scripts/screenshots.sh asan     # another preset's build
set -euo pipefail
cd "$(dirname "$0")/.."

preset="${1:-dev}"
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target kiv-tests-views kiv-tests-shell
rm -rf "build/$preset/screenshots"

# The tests that write screenshots, by their suites.
filter='SitesPageWindow.*:SiteDetailPane.*:UpdatesPageWindow.*:SettingsWindowTest.*:TerminalSetupSheet.*:DumpsPage.ListsTheNested*:LogsPage.FollowsAHundred*:RuntimesPage*:ServicesPageWindow.*:ServicesWithoutEngines.*:ServicePanels.ABucket*:ServicePanels.AWebSocket*:ReverbConfigurationSheet.*:SharingWindow.*:SharingConnections.*:SiteCertificateSheetTest.*:SiteSharingOwnDomain.*:MailView.*:MailMessageDetailView.*:MailMessageWindow.*:InspectorMailHTML.*:MaintenanceViews.*:UninstallSheet.*:LocalRoutingPage*:DebuggerPage.*:SPXDashboardWebView.*:SPXPage.*:SiteWebPreview.*:WebViews.*:ProfileExplorer*:DatabaseSiteSetupView.*:ExternalDatabaseConnectView.*:ExternalDatabaseWizardWithServers.*:ExternalDatabaseImportWithServer.*:ExternalDatabaseCopyView*:ExternalDatabaseDetail*:AddSiteSheetForm.*:AddSiteSheetCreators.ACreationCancelledHalfway*:SiteConfigurationSheet.ARunningSiteGetsItsAliases*:DumpsPage.ShowsTheScope*:LogsPage.WithoutSources*:LogsPage.OpensALocalFile*'
# Every page at the window's first-run size, and the Settings pages at their smallest.
shellFilter='WindowFit.*'
# These tests start sites, services and the debugger's listener on the fixed ports that the suite's
# tests share under machine-wide locks (tests/support/LoopbackPorts.h): holding the same locks, a
# screenshot run beside a test run waits for them instead of taking those ports from under it.
locks=kiv-first-site-port,kiv-default-service-ports,kiv-database-servers,kiv-debug-client-port
for run in "kiv-tests-views:$filter" "kiv-tests-shell:$shellFilter"; do
    # -ac: the tests that run again as an unprivileged user draw on the same private display.
    KIV_TEST_MACHINE_LOCKS=$locks KIV_SCREENSHOTS_DARK=1 QT_QPA_PLATFORM=xcb xvfb-run -a -s "-ac -screen 0 1600x1000x24" \
        dbus-run-session -- "build/$preset/tests/app/${run%%:*}" --gtest_filter="${run#*:}"
done
find "build/$preset/screenshots" -name '*.png' | sort
