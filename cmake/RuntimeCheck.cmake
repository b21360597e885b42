# Brisko.dll gives the statically linked C++ runtime's locks, per-thread
# exception state and emergency exception pool back when a host frees it
# (src/api/StaticRuntime.cpp). It does so through internals of one runtime:
# GCC 12's libstdc++ and libgcc for x86-64 Windows, win32 thread model (the
# link-time wraps of __gthr_win32_*, the replacement of __cxa_get_globals,
# __gnu_cxx::__freeres). Another compiler version or thread model links a
# runtime that lays these out differently or lacks them, and the fault would
# show only as a leak or a crash after many reloads. So configuring stops
# here unless the toolchain links exactly that runtime, whichever compiler
# drives it (GCC itself, or clang with GCC 12's win32-thread runtime as the
# clang preset does).
function(brisko_require_cleanup_runtime)
    if(DEFINED CACHE{BRISKO_CLEANUP_RUNTIME_OK} AND BRISKO_CLEANUP_RUNTIME_OK)
        return()
    endif()
    set(probe ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/runtime-check/RuntimeProbe.cpp)
    set(wraps
        "LINKER:--wrap=__gthr_win32_mutex_init_function,--wrap=__gthr_win32_recursive_mutex_init_function"
        "LINKER:--wrap=__gthr_win32_mutex_destroy,--wrap=__gthr_win32_recursive_mutex_destroy")
    try_compile(brisko_runtime_ok ${CMAKE_BINARY_DIR}/runtime-check ${probe}
        CXX_STANDARD 17
        LINK_OPTIONS -static -static-libgcc -static-libstdc++ ${wraps}
        OUTPUT_VARIABLE output)
    if(brisko_runtime_ok)
        set(BRISKO_CLEANUP_RUNTIME_OK ON CACHE INTERNAL "The C++ runtime is the one StaticRuntime.cpp releases")
        return()
    endif()
    # The probe's own reasons, or the runtime internals the link did not find.
    string(REGEX MATCHALL "brisko-runtime: [^\"\n]*|undefined (reference|symbol)[^\n]*" reasons "${output}")
    list(REMOVE_DUPLICATES reasons)
    list(JOIN reasons "\n  " reasons)
    if(NOT reasons)
        set(reasons "the probe did not build (see CMakeFiles/CMakeError.log)")
    endif()
    message(FATAL_ERROR
        "Brisko.dll needs the C++ runtime of GCC 12 for x86-64 Windows with the win32 thread model.\n"
        "It gives that runtime's locks, per-thread exception state and exception pool back when a host "
        "frees the library, through internals that only this runtime has (src/api/StaticRuntime.cpp); "
        "with any other runtime a host that reloads the library would leak or crash.\n"
        "This toolchain (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}, ${CMAKE_CXX_COMPILER}) differs:\n"
        "  ${reasons}\n"
        "Configure with the preset 'mingw' (x86_64-w64-mingw32-g++-win32, GCC 12) or 'mingw-clang' "
        "(clang-14 over GCC 12's win32-thread runtime).")
endfunction()
