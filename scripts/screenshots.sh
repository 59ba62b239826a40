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
filter='SitesPageWindow.*:SitesPageWindowOverARefusedList.*:ServicesPageWindowOverADamagedList.*:SiteDetailPane.*:UpdatesPageWindow.*:SettingsWindowTest.*:SettingsWindowOverARefusedSiteList.*:TerminalSetupSheet.*:DumpsPage.ListsTheNested*:LogsPage.FollowsAHundred*:RuntimesPage*:ServicesPageWindow.*:ServicesWithoutEngines.*:ServiceDetailPane.AStartSays*:ServicePanels.ABucket*:ServicePanels.AWebSocket*:ReverbConfigurationSheet.*:SharingWindow.*:SharingConnections.*:SiteCertificateSheetTest.*:SiteSharingOwnDomain.*:MailView.*:MailMessageDetailView.*:MailMessageWindow.*:InspectorMailHTML.*:MaintenanceViews.*:UninstallSheet.*:LocalRoutingPage*:DebuggerPage.*:SPXDashboardWebView.*:SPXPage.*:SiteWebPreview.*:WebViews.*:ProfileExplorer*:DatabaseSiteSetupView.*:ExternalDatabaseConnectView.*:ExternalDatabaseWizardWithServers.*:ExternalDatabaseImportWithServer.*:ExternalDatabaseCopyView*:ExternalDatabaseDetail*:AddSiteSheetForm.*:AddSiteSheetCreators.ACreationCancelledHalfway*:SiteConfigurationSheet.ARunningSiteGetsItsAliases*:DumpsPage.ShowsTheScope*:LogsPage.WithoutSources*:LogsPage.OpensALocalFile*'
# Every page at the window's first-run size, and the Settings pages at their smallest.
shellFilter='WindowFit.*'
# Run by CTest, one test to a process, so each test holds the machine-wide locks of the fixed ports
# it uses (kiv_lock_tests, tests/support/LoopbackPorts.h) only while it runs, as in the test
# command: a test run beside this one waits at most for one test, never for the whole run. One at a
# time, as they share the display. The filters become one pattern of the tests' names.
pattern() {
    printf '%s' "$1" | sed 's/[.]/\\./g; s/[*]/.*/g; s/:/$|^/g; s/^/^/; s/$/$/'
}
# -ac: the tests that run again as an unprivileged user draw on the same private display.
KIV_SCREENSHOTS_DARK=1 QT_QPA_PLATFORM=xcb xvfb-run -a -s "-ac -screen 0 1600x1000x24" \
    dbus-run-session -- ctest --preset "$preset" -j1 -L '^(views|shell)$' \
    -R "$(pattern "$filter:$shellFilter")"
find "build/$preset/screenshots" -name '*.png' | sort
