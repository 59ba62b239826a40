#pragma once

#include <chrono>

#include <QSize>

namespace kiv::Spacing {

// Sizes of the window's layout in device-independent pixels, so every page lines up the same way.
// Pages compose the kit with these and never restyle it locally.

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
/// Width of a detail row's title column.
inline constexpr int detailTitleWidth = 130;

/// The empty-state panel: its stack spacing, inset, widest text and symbol size.
inline constexpr int emptyPanelSpacing = 10;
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
inline constexpr int pickerRowSpacing = 14;

/// Size of the small symbols inside rows and buttons.
inline constexpr int smallSymbolSize = 16;

/// The small indeterminate bar beside a status text.
inline constexpr QSize miniProgressSize{smallSymbolSize * 2, smallSymbolSize / 2};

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
/// The Updates page's table: row inset, the include column's width and the filter's widest size.
inline constexpr int tableRowInset = 7;
inline constexpr int tableCellInset = 10;
inline constexpr int includeColumnWidth = 48;
inline constexpr int filterFieldWidth = 170;
/// The terminal set-up sheet's width and its preview's height.
inline constexpr int terminalSheetWidth = 500;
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

/// How long the copy button shows its check mark.
inline constexpr std::chrono::milliseconds copyConfirmation{1500};

} // namespace kiv::Spacing
