# The Brisko.dll that ships, and that every test loads: a crash dump from the
# field is opened in WinDbg or Visual Studio, which read PDB files, not the
# DWARF that GCC writes. So the shipped library is the clang-14 build of the
# same sources, linked by lld with CodeView debug information into
# Brisko.pdb, whose name the DLL's debug directory carries; the DLL itself is
# stripped of every debug section and of its symbol table.
#
# It is built in a tree of its own below this one (symbols/build), configured
# with the clang toolchain file, because one CMake tree has one compiler. The
# GCC tree keeps its own Brisko target (its import library is installed, and
# the header hosts link it), but installs and tests the shipped one:
#
#   BRISKO_TESTED_DLL   the DLL the suite loads and the install copies
#   BRISKO_SHIPPED_PDB  its symbols (empty when no PDB is made)
#   Brisko_shipped      the target that builds both; Brisko depends on it, so
#                       whatever builds or links the library builds it too
#
# Without clang-14, ld.lld-14 and llvm-objcopy-14 (scripts/setup.sh installs
# them), or with BRISKO_SHIP_PDB off, the GCC library ships as before, without
# a PDB. The checked build (BRISKO_CHECKED) always tests its own.

option(BRISKO_SHIP_PDB "Ship the clang/lld build of Brisko.dll, stripped, with a PDB" ON)

set(BRISKO_TESTED_DLL $<TARGET_FILE:Brisko>)
set(BRISKO_SHIPPED_PDB "")
if(NOT BRISKO_SHIP_PDB OR BRISKO_CHECKED OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The clang tree itself (scripts/lint.sh, and the nested one below) ships
    # what it builds; the checked build's suites are there to run its own
    # instrumented library.
    return()
endif()

find_program(BRISKO_PDB_CLANGXX NAMES clang++-14)
find_program(BRISKO_PDB_LLD NAMES ld.lld-14)
find_program(BRISKO_PDB_OBJCOPY NAMES llvm-objcopy-14)
if(NOT BRISKO_PDB_CLANGXX OR NOT BRISKO_PDB_LLD OR NOT BRISKO_PDB_OBJCOPY)
    message(WARNING "clang++-14, ld.lld-14 or llvm-objcopy-14 missing: Brisko.dll ships from GCC, without a PDB")
    return()
endif()

set(brisko_symbols_dir ${CMAKE_BINARY_DIR}/symbols)
set(brisko_shipped_dir ${brisko_symbols_dir}/shipped)
set(BRISKO_TESTED_DLL ${brisko_shipped_dir}/Brisko.dll)
set(BRISKO_SHIPPED_PDB ${brisko_shipped_dir}/Brisko.pdb)
cmake_host_system_information(RESULT brisko_cores QUERY NUMBER_OF_LOGICAL_CORES)

# Always run: the nested build decides what is out of date, and is a no-op
# when nothing is.
add_custom_target(Brisko_shipped
    COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DBUILD_DIR=${brisko_symbols_dir}/build
            -DOUT_DIR=${brisko_shipped_dir}
            -DGENERATOR=${CMAKE_GENERATOR}
            -DOBJCOPY=${BRISKO_PDB_OBJCOPY}
            -DJOBS=${brisko_cores}
            -P ${PROJECT_SOURCE_DIR}/cmake/BuildShippedDll.cmake
    BYPRODUCTS ${BRISKO_TESTED_DLL} ${BRISKO_SHIPPED_PDB}
    COMMENT "Building the shipped Brisko.dll and Brisko.pdb (clang-14, lld, CodeView)"
    VERBATIM)
add_dependencies(Brisko Brisko_shipped)
