# What the clang check checks first: `kiv-syntax-product` stands for the product's sources (every
# target under src/ and tools/php-release/) and the fuzz targets. The test programs and benchmarks
# are configured in the same tree when asked for, so that scripts/clang-check-changed.sh checks
# only the test and benchmark sources a change touched, with everything they depend on already
# checked, and a build of the whole tree checks them all.

function(kiv_syntax_targets directory result)
    set(found)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${directory})
    if(relative MATCHES "^(src|tools/php-release|tests/fuzz)(/|$)")
        get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(NOT type STREQUAL "INTERFACE_LIBRARY")
                list(APPEND found ${target})
            endif()
        endforeach()
    endif()
    get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(child IN LISTS children)
        kiv_syntax_targets(${child} more)
        list(APPEND found ${more})
    endforeach()
    set(${result} ${found} PARENT_SCOPE)
endfunction()

kiv_syntax_targets(${CMAKE_SOURCE_DIR} kiv_syntax_product)
add_custom_target(kiv-syntax-product)
add_dependencies(kiv-syntax-product ${kiv_syntax_product})
