# kiv_add_module(<target> [COMPONENT <name>] <sources...>): one of the modules the programs open on first use
# (platform/modules/ModuleLoader): `<target>.so`, built into the build tree's lib/kiv folder and
# installed into the prefix's library folder (lib/<multiarch> under /usr on Debian), where the
# loader looks for it relative to the program's own folder. A module of its own install component
# goes into a Debian package of its own (see cmake/KivPackage.cmake).
set(KIV_MODULE_BUILD_FOLDER ${CMAKE_BINARY_DIR}/lib/kiv)
set(KIV_MODULE_INSTALL_FOLDER ${CMAKE_INSTALL_LIBDIR}/kiv)
file(RELATIVE_PATH KIV_MODULES_FROM_PROGRAMS ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/kiv)
file(RELATIVE_PATH KIV_MODULES_FROM_INTERNAL_PROGRAMS ${CMAKE_INSTALL_PREFIX}/${KIV_INTERNAL_PROGRAM_FOLDER}
    ${CMAKE_INSTALL_FULL_LIBDIR}/kiv)

function(kiv_add_module target)
    cmake_parse_arguments(PARSE_ARGV 1 module "" "COMPONENT" "")
    if(NOT module_COMPONENT)
        set(module_COMPONENT Unspecified)
    endif()
    add_library(${target} MODULE ${module_UNPARSED_ARGUMENTS})
    set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${KIV_MODULE_BUILD_FOLDER})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    install(TARGETS ${target} LIBRARY DESTINATION ${KIV_MODULE_INSTALL_FOLDER} COMPONENT ${module_COMPONENT})
endfunction()
