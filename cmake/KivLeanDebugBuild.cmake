# A debug build links the core library into some eighty test, fixture, fuzz and benchmark
# programs, each of which then held all of its code, symbols and debug information: 8.5 GB of
# build folder, enough to fill the disk of a machine that has less to spare. Compressed debug
# sections and the functions no program calls left out halve it, for about the same build time.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gdb, addr2line and the sanitizers' symbolizer read compressed sections as they are.
    add_compile_options(-gz)
    add_link_options(-Wl,--compress-debug-sections=zlib)
    # The sanitizer and fuzzer builds keep every function: their instrumentation's tables beside
    # the code were not tried with the linker's collection.
    if(NOT KIV_SANITIZERS AND NOT KIV_BUILD_FUZZERS)
        add_compile_options(-ffunction-sections -fdata-sections)
        # Also drops Qt's version tag (the .qtversion section), which only a build run on
        # another machine than its own would miss.
        add_link_options(-Wl,--gc-sections)
    endif()
endif()
