# The Debian packages of the installed tree (scripts/package.sh builds them from the package
# preset): kiv_<version>_<arch>.deb, its library dependencies found by dpkg-shlibdeps and the
# programs KIV runs named by their Debian packages, and kiv-web-preview_<version>_<arch>.deb, the
# web view module alone: Qt WebEngine is most of what a full install weighs, and the app without
# it only lacks its previews.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv)
# The version grows with every change: the project's version and the build number, which
# scripts/package.sh sets to the number of commits (0.2.0+1861), so that apt tells two builds apart
# and takes the later one as an upgrade; the changelog's first entry carries the same version.
set(CPACK_PACKAGE_VERSION ${KIV_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_CONTACT "KIV developers <packages@kiv.example.com>")
# Each package's description starts with its own summary line (a summary of the project would
# be put before both).
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "local web development environment
KIV runs PHP, Node.js, Bun and static sites on this computer with
the databases and caches they use (MariaDB, MySQL, PostgreSQL, Redis,
Memcached), each site with its own PHP version and a local .test address
with HTTPS. The window KIV and the command kiv manage them.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified webpreview)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME kiv)
set(CPACK_DEBIAN_WEBPREVIEW_PACKAGE_NAME kiv-web-preview)
set(CPACK_DEBIAN_WEBPREVIEW_DESCRIPTION "web previews for KIV
The web view module of KIV, the local web development environment: the
site preview, HTML mail and the SPX profiler's dashboard show in KIV's
window with it. It brings Qt WebEngine.")
set(CPACK_DEBIAN_WEBPREVIEW_PACKAGE_DEPENDS "kiv (= ${CPACK_PACKAGE_VERSION})")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KIV_WEBSITE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The modules in the library folder are KIV's own: their dependencies count, they provide none.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# caddy serves the sites, mkcert and certutil make and trust their certificates, openssl reads
# them, bsdtar and bwrap handle packages and installations, xdg-open opens sites, and Qt's SVG
# plugin draws the window's symbols.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS
    "caddy, mkcert, libnss3-tools, openssl, libarchive-tools, bubblewrap, xdg-utils, libqt6svg6")
# The routing helper's set-up asks for the administrator through pkexec; Debian's PHP is one PHP
# KIV finds and offers, and with its extensions what the local package host packs as KIV's PHP;
# the icon theme completes the window's symbols. The service engines
# the package host packs are Debian's servers, suggested: installed, Debian starts its own.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS
    "kiv-web-preview, pkexec, php8.2-cli, php8.2-fpm, php8.2-mbstring, php8.2-zip, php8.2-bcmath, php8.2-gd, php8.2-pgsql, php8.2-mysql, php8.2-curl, php8.2-xml, php8.2-sqlite3, php8.2-intl, php8.2-xdebug, breeze-icon-theme")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SUGGESTS "mariadb-server, postgresql-15, redis-server, memcached")
# Removal stops what KIV left running and registered; purge takes away what its programs wrote
# as root (dist/debian/prerm, postrm).
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/dist/debian/prerm ${CMAKE_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
