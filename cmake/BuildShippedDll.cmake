# cmake -P script behind the Brisko_shipped target (cmake/ShippedDll.cmake):
# configures the clang tree once, builds its Brisko target with CodeView
# debug information and a PDB, and copies the DLL without debug sections or
# symbol table, and the PDB, to OUT_DIR.
#
#   -DSOURCE_DIR= -DBUILD_DIR= -DOUT_DIR= -DGENERATOR= -DOBJCOPY= -DJOBS=

foreach(variable SOURCE_DIR BUILD_DIR OUT_DIR GENERATOR OBJCOPY JOBS)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "BuildShippedDll.cmake needs -D${variable}=")
    endif()
endforeach()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}")
    endif()
endfunction()

# The debug directory names the PDB by its file name alone (%_PDB%), not by a
# path of the build machine: debuggers look for it by name in their symbol
# path and beside the DLL. -gcodeview (cmake/ShippedCompileOptions.cmake)
# replaces DWARF in the objects compiled here; the runtime libraries from GCC
# still bring DWARF, which the copy drops.
set(settings
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/clang-mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_PROJECT_INCLUDE=${SOURCE_DIR}/cmake/ShippedCompileOptions.cmake
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g -DNDEBUG"
    "-DCMAKE_SHARED_LINKER_FLAGS_RELWITHDEBINFO=-Wl,--pdb= -Wl,--Xlink=-pdbaltpath:%_PDB% -Wl,--Xlink=-pdbsourcepath:."
    -DBRISKO_BUILD_TESTS=OFF
    -DBRISKO_BUILD_BENCH=OFF)
# Configured again only when these settings change.
set(stamp ${BUILD_DIR}/shipped-settings.txt)
set(previous "")
if(EXISTS ${stamp})
    file(READ ${stamp} previous)
endif()
if(NOT EXISTS ${BUILD_DIR}/CMakeCache.txt OR NOT previous STREQUAL "${settings}")
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G ${GENERATOR} ${settings})
    file(WRITE ${stamp} "${settings}")
endif()
# The parent make's job server cannot reach a build started by a custom
# target (make would say so and fall back to one job): the nested build runs
# its own number of jobs, with no job server to look for.
# (Only that: a make below another names its folders unless told not to.)
set(ENV{MAKEFLAGS} "--no-print-directory")
set(ENV{MFLAGS} "")
run(${CMAKE_COMMAND} --build ${BUILD_DIR} --target Brisko -j${JOBS})

file(MAKE_DIRECTORY ${OUT_DIR})
set(linked ${BUILD_DIR}/src/Brisko.dll)
# Copied only when changed, so that what depends on the shipped files is not
# rebuilt or reinstalled for nothing.
run(${OBJCOPY} --strip-all ${linked} ${OUT_DIR}/Brisko.dll.new)
run(${CMAKE_COMMAND} -E copy_if_different ${OUT_DIR}/Brisko.dll.new ${OUT_DIR}/Brisko.dll)
file(REMOVE ${OUT_DIR}/Brisko.dll.new)
run(${CMAKE_COMMAND} -E copy_if_different ${BUILD_DIR}/src/Brisko.pdb ${OUT_DIR}/Brisko.pdb)
