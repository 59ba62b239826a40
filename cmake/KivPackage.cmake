# The Debian package of the installed tree (scripts/package.sh builds it from the package preset):
# kiv_<version>_<arch>.deb, its library dependencies found by dpkg-shlibdeps and the programs
# KIV runs named by their Debian packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_CONTACT "KIV developers <packages@kiv.example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local web development environment")
set(CPACK_PACKAGE_DESCRIPTION "KIV runs PHP, Node.js, Bun and static sites on this computer with
the databases and caches they use (MariaDB, MySQL, PostgreSQL, Redis,
Memcached), each site with its own PHP version and a local .test address
with HTTPS. The window KIV and the command kiv manage them.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KIV_WEBSITE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The modules in the library folder are KIV's own: their dependencies count, they provide none.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# caddy serves the sites, mkcert and certutil make and trust their certificates, openssl reads
# them, bsdtar and bwrap handle packages and installations, xdg-open opens sites, and Qt's SVG
# plugin draws the window's symbols.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "caddy, mkcert, libnss3-tools, openssl, libarchive-tools, bubblewrap, xdg-utils, libqt6svg6")
# The routing helper's set-up asks for the administrator through pkexec; Debian's PHP is one PHP
# KIV finds and offers; the icon theme completes the window's symbols.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, php8.2-cli, php8.2-fpm, breeze-icon-theme")
set(CPACK_STRIP_FILES ON)
include(CPack)
