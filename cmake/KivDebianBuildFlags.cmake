# Debian's build flags for the programs the package ships: dpkg-buildflags with every hardening
# feature on (stack protector, _FORTIFY_SOURCE, PIE, read-only relocations bound at start), as a
# Debian package build would get them. Two of the programs run as root (the routing helper under
# systemd, its set-up under pkexec).
find_program(KIV_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

function(kiv_debian_build_flag variable name)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                        ${KIV_DPKG_BUILDFLAGS} --get ${name}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # The flags' own optimisation and debug settings give way to the build type's.
    list(FILTER flags EXCLUDE REGEX "^-O[0-9s]?$|^-g$|^-ffile-prefix-map=")
    set(${variable} ${flags} PARENT_SCOPE)
endfunction()

kiv_debian_build_flag(kiv_debian_cxxflags CXXFLAGS)
kiv_debian_build_flag(kiv_debian_cppflags CPPFLAGS)
kiv_debian_build_flag(kiv_debian_ldflags LDFLAGS)
add_compile_options(${kiv_debian_cxxflags} ${kiv_debian_cppflags})
add_link_options(${kiv_debian_ldflags})
