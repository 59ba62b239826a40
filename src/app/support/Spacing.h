#pragma once

#include <chrono>

#include <QSize>

namespace kiv::Spacing {

// Sizes of the window's layout in device-independent pixels, so every page lines up the same way.
// Pages compose the kit with these and never restyle it locally.

// The steps between the items of a stack or a row, and the insets made of them, from the lines
// of one text to the groups of a window (`stackSpacing` below sits between a row and a section).
// A layout takes the step for what its items are to each other, so like things sit equally far
// apart on every page.

/// The lines of one text: a title and its caption.
inline constexpr int lineStep = 2;
/// A text and its note, the entries of a small list.
inline constexpr int tightStep = 4;
/// A symbol or badge and its text, a field and its button.
inline constexpr int snugStep = 6;
/// Controls that act together, the lines of a message.
inline constexpr int relatedStep = 8;
/// The parts of a row: its texts and its buttons.
inline constexpr int rowStep = 10;
/// The blocks of a card or a sheet.
inline constexpr int sectionStep = 14;
/// The groups of a window or a step.
inline constexpr int groupStep = 18;
/// Inset of a boxed panel's content (a code snippet, a panel over a preview), and of the button
/// row of a sheet whose content reaches its edges.
inline constexpr int panelInset = 16;
/// How far a note sits in from the choice or the group it explains.
inline constexpr int nestedIndent = 16;

/// Inset of a page's content on every edge.
inline constexpr int pagePadding = 18;
/// Inner space of a card, and the distance between its title and its content.
inline constexpr int cardPadding = 12;
inline constexpr int cardSpacing = 9;
/// Corner radius of a card and of the site preview.
inline constexpr int cornerRadius = 6;
/// Distance between the cards of a page or the rows of a card.
inline constexpr int stackSpacing = 12;
/// The narrowest a list page's detail pane gets beside its list, so a small window keeps its
/// texts and buttons readable instead of wrapping them word by word.
inline constexpr int detailPaneMinimumWidth = 360;
/// Inset of the rows along the edges of a split page's panes (the mail list's header, a
/// message's header).
inline constexpr int paneInset = 12;
/// Room around a wizard step's content, so the focus ring of its outermost controls is not cut
/// off by the stack that holds the step.
inline constexpr int focusRingInset = 2;
/// Width of a detail row's title column.
inline constexpr int detailTitleWidth = 130;

/// The empty-state panel: its stack spacing, inset, widest text and symbol size.
inline constexpr int emptyPanelSpacing = rowStep;
inline constexpr int emptyPanelInset = 24;
inline constexpr int emptyPanelWidth = 360;
inline constexpr int emptySymbolSize = 28;

/// A page heading's title, in points.
inline constexpr int headingTitlePoints = 18;
inline constexpr int headingSymbolSize = 28;

/// Height of the site preview.
inline constexpr int previewHeight = 230;

/// The widest a browser page's search field gets, and the space between the pickers of the row
/// under its tool bar.
inline constexpr int searchFieldWidest = 260;
inline constexpr int pickerRowSpacing = sectionStep;

/// Size of the small symbols inside rows and buttons.
inline constexpr int smallSymbolSize = 16;

/// The small indeterminate bar beside a status text.
inline constexpr QSize miniProgressSize{smallSymbolSize * 2, smallSymbolSize / 2};
/// The widest a progress bar beside or under a status text gets.
inline constexpr int busyBarWidest = 160;

/// Alpha (0-255) of a card's outline, drawn in the text colour: 9 % opacity.
inline constexpr int outlineAlpha = 23;
/// A divider's height (its one-pixel line sits in the middle) and the alpha of its line, drawn in
/// the text colour: darker than a card's outline because it lies on the window, not on a card.
inline constexpr int dividerHeight = 3;
inline constexpr int dividerAlpha = 40;

/// The updates review sheet: its width, inset, tallest component list and row inset.
inline constexpr int reviewSheetWidth = 500;
inline constexpr int reviewSheetInset = 22;
inline constexpr int reviewListHeight = 220;
inline constexpr int reviewRowInset = 7;
/// The Updates page's table: row inset and the include column's width; and the widest a page's
/// filter field gets (Updates, Runtimes).
inline constexpr int tableRowInset = 7;
inline constexpr int tableCellInset = rowStep;
inline constexpr int includeColumnWidth = 48;
inline constexpr int filterFieldWidth = 170;
/// The terminal set-up sheet's width, inset, row spacing and its preview's height.
inline constexpr int terminalSheetWidth = 500;
inline constexpr int terminalSheetInset = 20;
inline constexpr int terminalSheetSpacing = 14;
inline constexpr int terminalPreviewHeight = 150;

// The sheets, each as wide as its content reads well.
/// The database site set-up sheet: its width, height, inset and row spacing.
inline constexpr int databaseSiteSetupSheetWidth = 650;
inline constexpr int databaseSiteSetupSheetHeight = 510;
inline constexpr int databaseSiteSetupSheetInset = 22;
inline constexpr int databaseSiteSetupSheetSpacing = 16;
/// The migration guides sheet: a square this wide and tall.
inline constexpr int migrationGuidesSheetSize = 650;
/// The service trash sheet: its width, inset and row spacing.
inline constexpr int serviceTrashSheetWidth = 500;
inline constexpr int serviceTrashSheetInset = 26;
inline constexpr int serviceTrashSheetSpacing = 18;
/// The add-service sheet: its width, inset and row spacing.
inline constexpr int addServiceSheetWidth = 490;
inline constexpr int addServiceSheetInset = 24;
inline constexpr int addServiceSheetSpacing = 20;
/// The service settings sheet: its width, inset and row spacing.
inline constexpr int serviceSettingsSheetWidth = 470;
inline constexpr int serviceSettingsSheetInset = 24;
inline constexpr int serviceSettingsSheetSpacing = 20;
/// The Reverb configuration sheet: its width, inset and row spacing.
inline constexpr int reverbConfigurationSheetWidth = 540;
inline constexpr int reverbConfigurationSheetInset = 24;
inline constexpr int reverbConfigurationSheetSpacing = 18;
/// The service migration sheet: its width, inset and row spacing.
inline constexpr int serviceMigrationSheetWidth = 560;
inline constexpr int serviceMigrationSheetInset = 24;
inline constexpr int serviceMigrationSheetSpacing = 16;
/// The bridge set-up sheet: its width, inset and row spacing.
inline constexpr int bridgeSetupSheetWidth = 570;
inline constexpr int bridgeSetupSheetInset = 28;
inline constexpr int bridgeSetupSheetSpacing = 18;
/// The add-site sheet: its width, inset and row spacing.
inline constexpr int addSiteSheetWidth = 500;
inline constexpr int addSiteSheetInset = 22;
inline constexpr int addSiteSheetSpacing = 14;
/// The site settings sheet: its width, inset and row spacing.
inline constexpr int siteSettingsSheetWidth = 550;
inline constexpr int siteSettingsSheetInset = 22;
inline constexpr int siteSettingsSheetSpacing = 14;
/// The manifest import sheet: its width, inset and row spacing.
inline constexpr int manifestImportSheetWidth = 590;
inline constexpr int manifestImportSheetInset = 24;
inline constexpr int manifestImportSheetSpacing = 20;
/// The PHP defaults sheet: its width, inset and row spacing.
inline constexpr int phpDefaultsSheetWidth = 500;
inline constexpr int phpDefaultsSheetInset = 22;
inline constexpr int phpDefaultsSheetSpacing = 16;
/// The site migration sheet: its width.
inline constexpr int migrationSheetWidth = 600;
/// The uninstall sheet: its width, inset and row spacing.
inline constexpr int uninstallSheetWidth = 490;
inline constexpr int uninstallSheetInset = 20;
inline constexpr int uninstallSheetSpacing = 14;
/// The database copy sheet: its width, inset, row spacing and height.
inline constexpr int databaseCopySheetWidth = 620;
inline constexpr int databaseCopySheetInset = 22;
inline constexpr int databaseCopySheetSpacing = 14;
inline constexpr int databaseCopySheetHeight = 530;
/// The tunnel connector sheet: its width, inset and row spacing.
inline constexpr int connectorSheetWidth = 620;
inline constexpr int connectorSheetInset = 24;
inline constexpr int connectorSheetSpacing = 16;
/// The site certificate sheet: its width, inset and row spacing.
inline constexpr int certificateSheetWidth = 520;
inline constexpr int certificateSheetInset = 22;
inline constexpr int certificateSheetSpacing = 16;

/// The Services page's list beside its detail: its narrowest and widest.
inline constexpr int serviceListNarrowest = 180;
inline constexpr int serviceListWidest = 250;

/// The narrowest a browser page's (Dumps, Logs) detail gets beside its list.
inline constexpr int browserDetailNarrowest = 300;
/// The Dumps page: its project and event-type pickers, and its list's narrowest, first and widest width.
inline constexpr int dumpsProjectPickerWidth = 180;
inline constexpr int dumpsKindPickerWidth = 140;
inline constexpr int dumpsListNarrowest = 220;
inline constexpr int dumpsListIdeal = 280;
inline constexpr int dumpsListWidest = 340;

/// The Logs page: its source picker's widest, its level picker, and its list's narrowest, first and
/// widest width.
inline constexpr int logsSourcePickerWidest = 420;
inline constexpr int logsLevelPickerWidth = 150;
inline constexpr int logsListNarrowest = 270;
inline constexpr int logsListIdeal = 400;
inline constexpr int logsListWidest = 560;

/// The Settings window: its first size and the shortest it may be made (its pages scroll).
inline constexpr int settingsWindowWidth = 680;
inline constexpr int settingsWindowHeight = 500;
inline constexpr int settingsWindowShortest = 360;

/// The Reverb sheet: its width, and its height without and with a server.
inline constexpr int reverbSheetWidth = 720;
inline constexpr int reverbSheetEmptyHeight = 440;
inline constexpr int reverbSheetServerHeight = 680;

/// The local domains sheet: its size and the inset of its title and button rows.
inline constexpr int localRoutingSheetWidth = 550;
inline constexpr int localRoutingSheetHeight = 450;
inline constexpr int localRoutingSheetInset = panelInset;

/// The external database sheet: its smallest size and inset.
inline constexpr int databaseConnectSheetWidth = 660;
inline constexpr int databaseConnectSheetHeight = 560;
inline constexpr int databaseConnectSheetInset = 22;

/// The PHP settings sheet: its size and inset.
inline constexpr int phpSettingsSheetWidth = 590;
inline constexpr int phpSettingsSheetHeight = 510;
inline constexpr int phpSettingsSheetInset = 22;

/// The site sharing sheet: its width and inset.
inline constexpr int siteSharingSheetWidth = 500;
inline constexpr int siteSharingSheetInset = 22;

/// The sheet that makes a KIV runtime the default over another installation: its width, inset and row
/// spacing.
inline constexpr int switchToKIVSheetWidth = 420;
inline constexpr int switchToKIVSheetInset = 24;
inline constexpr int switchToKIVSheetSpacing = 16;

/// The PHP preview install sheet: its width and inset.
inline constexpr int previewInstallSheetWidth = 430;
inline constexpr int previewInstallSheetInset = 22;

/// The inset of a popover's content, and the widths of the download and PHP preview popovers.
inline constexpr int popoverInset = panelInset;
inline constexpr int downloadPopoverWidth = 320;
inline constexpr int previewPopoverWidth = 370;

/// Distance between the sections of the Debugger and SPX pages.
inline constexpr int debuggerSectionSpacing = sectionStep;

/// A small tool button that opens a row's or a detail's actions menu.
inline constexpr int menuButtonSize = 26;
/// The Sites page's list: the narrowest it gets beside the detail.
inline constexpr int siteListNarrowest = 260;
/// The Mail page: its message list's narrowest and widest, its inbox picker, the narrowest the
/// message gets beside the list and the picker of the preview's width.
inline constexpr int mailListNarrowest = 220;
inline constexpr int mailListWidest = 370;
inline constexpr int mailInstancePickerWidth = 160;
inline constexpr int mailMessageNarrowest = 340;
inline constexpr int mailPreviewWidthPickerWidth = 155;
/// The window of one mail message: its first and its smallest size.
inline constexpr QSize mailWindowSize{760, 700};
inline constexpr QSize mailWindowSmallest{500, 420};
/// The profile explorer's metric and sort pickers.
inline constexpr int profileMetricPickerWidth = 155;
inline constexpr int profileSortPickerWidth = 140;
/// The Sharing page's site picker: its narrowest and widest.
inline constexpr int sharingSitePickerNarrowest = 180;
inline constexpr int sharingSitePickerWidest = 360;

/// The Debugger workspace's target picker.
inline constexpr int debuggerTargetPickerWidth = 250;

/// The PostgreSQL extensions view's extension picker.
inline constexpr int postgresExtensionPickerWidth = 280;

/// The dump value view's format picker.
inline constexpr int dumpValuePickerWidth = 180;

/// The site picker of a sharing route.
inline constexpr int sharingRouteSitePickerWidth = 170;

/// The mail connection sheet: its width, inset and row spacing.
inline constexpr int mailConnectionSheetWidth = 520;
inline constexpr int mailConnectionSheetInset = 28;
inline constexpr int mailConnectionSheetSpacing = 20;

/// How long the copy button shows its check mark.
inline constexpr std::chrono::milliseconds copyConfirmation{1500};

} // namespace kiv::Spacing
