# The code the app runs from its start to idle, laid out together at the front of its text.
#
# The kernel maps every page of the page cache within a 64 kB window around each page fault, so
# functions run at launch but spread over the whole text make nearly all of it resident. Compiled
# with a section per function and linked by lld with an ordering file, the launch's functions come
# first and together. The ordering file lists mangled symbol names;
# scripts/update-launch-order.sh regenerates it. A stale file only costs memory: names no longer
# present are ignored and new functions land after the listed ones; the program behaves the same.
#
# Only optimised builds do this: the memory that matters is the release build's, and a Debug
# build's functions differ from the release's names.

option(KIV_LAUNCH_CODE_ORDER "Lay out the app's launch code together (optimised builds, needs lld)" ON)

set(KIV_LAUNCH_ORDER_ACTIVE OFF)
if(KIV_LAUNCH_CODE_ORDER AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT KIV_SANITIZERS AND NOT KIV_BUILD_FUZZERS)
    # lld 15 (Debian's lld-15) also packs the relative relocations, with the version glibc
    # requires of a program that has them packed; lld 14 would pack them without it.
    find_program(KIV_LLD_15 ld.lld PATHS /usr/lib/llvm-15/bin NO_DEFAULT_PATH)
    if(KIV_LLD)
        set(KIV_LAUNCH_ORDER_ACTIVE ON)
        # Every library linked into the app is compiled after this point, so one section per
        # function, and per function's data, lets the linker place each of them.
        add_compile_options(-ffunction-sections -fdata-sections)
    else()
        message(WARNING "ld.lld not found (scripts/install-deps.sh installs lld): the app's launch code is not laid out together")
    endif()
endif()

# kiv_order_launch_code(TARGET ORDER_FILE DATA_FILE): links TARGET with lld, its functions in
# ORDER_FILE's order first, and the read-only data sections DATA_FILE names (those the launch reads,
# as scripts/update-launch-order.sh traced them) together with the listed functions' own. No
# --gc-sections: the functions nothing calls are never paged in once the launch's are together, so
# it saves no memory, and it drops Qt's version tag (the .qtversion section that makes the loader
# require the Qt release the app was built against).
function(kiv_order_launch_code target order_file data_file)
    if(NOT KIV_LAUNCH_ORDER_ACTIVE)
        return()
    endif()
    target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--symbol-ordering-file=${order_file}
        -Wl,--no-warn-symbol-ordering)
    # The launch's read-only data, together too. Compiled with a data section per function, each
    # function's texts and switch tables lie in sections named after it (".rodata.<name>" and
    # ".rodata.<name>.str<size>.<alignment>"), which carry no symbol the ordering file could name:
    # a linker script gathers those of the listed functions ahead of the rest, with the sections
    # the data file names. Those are what the launch was seen reading besides: a text the compiler
    # placed with another function of the same file that used it first, named data (meta-objects,
    # type names, resource tables), constants. Spread over the whole read-only data, a dozen
    # texts read at launch make all of it resident.
    file(STRINGS ${order_file} launch_functions)
    file(STRINGS ${data_file} launch_sections)
    set(script "/* Generated from ${order_file} and ${data_file} by cmake/KivLaunchOrder.cmake. */\nSECTIONS\n{\n  .rodata.launch : {\n")
    foreach(name IN LISTS launch_functions)
        string(APPEND script "    *(.rodata.${name} .rodata.${name}.*)\n")
    endforeach()
    foreach(section IN LISTS launch_sections)
        string(APPEND script "    *(${section})\n")
    endforeach()
    string(APPEND script "  }\n}\nINSERT BEFORE .rodata;\n")
    set(script_file ${CMAKE_CURRENT_BINARY_DIR}/${target}-launch-data.ld)
    file(WRITE ${script_file}.new "${script}")
    file(COPY_FILE ${script_file}.new ${script_file} ONLY_IF_DIFFERENT)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${order_file} ${data_file})
    target_link_options(${target} PRIVATE -Wl,-T,${script_file})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script_file})
    if(KIV_LLD_15)
        # The loader reads the relocations whole at every start: packed, the relative ones (7,600
        # of them, 180 kB) take 3 kB. The compiler driver takes ld.lld from the folder named first.
        get_filename_component(lld_15_folder ${KIV_LLD_15} DIRECTORY)
        target_link_options(${target} PRIVATE -B${lld_15_folder} -Wl,-z,pack-relative-relocs)
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
endfunction()
