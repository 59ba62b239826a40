# Addresses and keys that differ between a developer build and a release.
# Tests never rely on these: they inject their own origin and key at run time.
set(KIV_WEBSITE_URL "https://kiv.example.com" CACHE STRING "The product's web site (https, no path)")
set(KIV_UPDATE_FEED_HOST "updates.kiv.example.com" CACHE STRING "Host that serves the app-update feed and archives")
set(KIV_PACKAGE_ORIGIN "https://packages.kiv.example.com" CACHE STRING "The one trusted origin of signed catalogues and archives")
set(KIV_SIGNING_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key (44 characters of base64) that signs catalogues and app updates; empty refuses all downloads")

configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
