# kiv_add_module(<target> <sources...>): one of the modules the programs open on first use
# (platform/modules/ModuleLoader): `<target>.so`, built into the build tree's lib/kiv folder and
# installed into the prefix's, where the loader looks for it.
set(KIV_MODULE_BUILD_FOLDER ${CMAKE_BINARY_DIR}/lib/kiv)

function(kiv_add_module target)
    add_library(${target} MODULE ${ARGN})
    set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${KIV_MODULE_BUILD_FOLDER})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    install(TARGETS ${target} LIBRARY DESTINATION lib/kiv)
endfunction()
