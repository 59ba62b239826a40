# Addresses and keys that differ between a developer build and a release.
# Tests never rely on these: they inject their own origin and key at run time.
set(KIV_WEBSITE_URL "https://kiv.example.com" CACHE STRING "The product's web site (https, no path)")
set(KIV_UPDATE_FEED_HOST "updates.kiv.example.com" CACHE STRING "Host that serves the app-update feed and archives")
set(KIV_BUILD_NUMBER "" CACHE STRING
    "The build number of this app; app updates install only higher builds. Empty: the number of commits")
# Counted as scripts/package.sh counts them for the package, so a build from a checkout says the
# package version it would have; a source tree without git has no number to give.
if(KIV_BUILD_NUMBER STREQUAL "")
    execute_process(COMMAND git -C "${CMAKE_SOURCE_DIR}" rev-list --count HEAD
        OUTPUT_VARIABLE kiv_commit_count OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kiv_git_status ERROR_QUIET)
    if(kiv_git_status EQUAL 0 AND kiv_commit_count MATCHES "^[0-9]+$")
        set(KIV_BUILD_NUMBER ${kiv_commit_count})
    endif()
endif()
if(KIV_BUILD_NUMBER STREQUAL "")
    set(KIV_BUILD_NUMBER 0)
    set(KIV_PACKAGE_VERSION ${PROJECT_VERSION})
else()
    set(KIV_PACKAGE_VERSION ${PROJECT_VERSION}+${KIV_BUILD_NUMBER})
endif()
set(KIV_PACKAGE_ORIGIN "https://packages.kiv.example.com" CACHE STRING "The one trusted origin of signed catalogues and archives")
set(KIV_SIGNING_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key (44 characters of base64) that signs catalogues and app updates; empty refuses all downloads")
set(KIV_STATIC_PHP_DOWNLOAD_HOST "dl.staticphp.example" CACHE STRING
    "Download host of the static-PHP project's prebuilt PHP archives (used by the PHP release build)")
set(KIV_STATIC_PHP_STORAGE_HOST "storage.staticphp.example" CACHE STRING
    "Storage host the static-PHP download host redirects to")
set(KIV_STATIC_PHP_WEBSITE "https://staticphp.example/" CACHE STRING "The static-PHP project's web site")
set(KIV_MINIO_CLIENT_FEED_HOST "api.minio-client.example" CACHE STRING
    "Host of the object-storage client's release feed (/repos/minio/mc/releases/latest)")
set(KIV_MINIO_CLIENT_DOWNLOAD_HOST "dl.minio-client.example" CACHE STRING
    "The only host object-storage client downloads may come from")
set(KIV_MINIO_CLIENT_SHA256 "" CACHE STRING
    "SHA-256 digests (64 lower-case hexadecimal digits, separated by ;) of the object-storage client builds KIV may run; empty refuses every install")
set(KIV_REDIS_SOURCE_HOST "pecl.php.net" CACHE STRING
    "Host of the PECL download endpoint the Redis extension's source archive comes from")
set(KIV_REDIS_SOURCE_SHA256 "" CACHE STRING
    "SHA-256 (64 lower-case hexadecimal digits) of the pinned Redis extension source archive; empty refuses every build")
set(KIV_STATIC_PHP_SOURCE_REPOSITORY "https://source.staticphp.example/cli" CACHE STRING
    "Public source repository of the static-PHP command-line builder")
set(KIV_NODE_DISTRIBUTION_HOST "nodejs.example" CACHE STRING
    "Host of the Node.js release index, checksum lists and archives (/dist/...)")
set(KIV_NODE_SCHEDULE_HOST "raw.nodejs-release.example" CACHE STRING
    "Raw file host that serves the Node.js release schedule (/nodejs/Release/main/schedule.json)")
set(KIV_COMPOSER_DOWNLOAD_HOST "getcomposer.example" CACHE STRING
    "Host of Composer's version list and installer (/versions, /installer)")
set(KIV_COMPOSER_SIGNATURE_HOST "composer.example" CACHE STRING
    "Host of the published SHA-384 digest of Composer's installer (/installer.sig)")
set(KIV_SPX_RELEASE_FEED "https://api.spx-release.example/repos/spx/releases/latest" CACHE STRING
    "https address of the SPX project's latest-release description (a JSON object with tag_name)")

# A malformed key or origin would only show up as refused downloads at run time; refuse it here.
if(NOT KIV_SIGNING_PUBLIC_KEY STREQUAL "" AND NOT KIV_SIGNING_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "KIV_SIGNING_PUBLIC_KEY must be a 32-byte Ed25519 key in standard base64 (44 characters)")
endif()
string(LENGTH "${KIV_SIGNING_PUBLIC_KEY}" kiv_signing_key_length)
if(NOT kiv_signing_key_length EQUAL 0 AND NOT kiv_signing_key_length EQUAL 44)
    message(FATAL_ERROR "KIV_SIGNING_PUBLIC_KEY must be a 32-byte Ed25519 key in standard base64 (44 characters)")
endif()
if(NOT KIV_PACKAGE_ORIGIN MATCHES "^https://[A-Za-z0-9.-]+/?$")
    message(FATAL_ERROR "KIV_PACKAGE_ORIGIN must be an https root URL without port, user or path")
endif()

foreach(kiv_host_setting KIV_STATIC_PHP_DOWNLOAD_HOST KIV_STATIC_PHP_STORAGE_HOST KIV_MINIO_CLIENT_FEED_HOST
        KIV_MINIO_CLIENT_DOWNLOAD_HOST KIV_NODE_DISTRIBUTION_HOST KIV_NODE_SCHEDULE_HOST KIV_COMPOSER_DOWNLOAD_HOST
        KIV_COMPOSER_SIGNATURE_HOST KIV_REDIS_SOURCE_HOST)
    if(NOT ${kiv_host_setting} MATCHES "^[a-z0-9.-]+$")
        message(FATAL_ERROR "${kiv_host_setting} must be a lower-case host name")
    endif()
endforeach()

if(NOT KIV_REDIS_SOURCE_SHA256 STREQUAL "" AND NOT KIV_REDIS_SOURCE_SHA256 MATCHES "^[a-f0-9]+$")
    message(FATAL_ERROR "KIV_REDIS_SOURCE_SHA256 must be 64 lower-case hexadecimal digits")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
