# Included by the project() of the shipped library's own tree
# (cmake/BuildShippedDll.cmake): options for compiling only, since at a link
# step clang would warn that they go unused.
#
# CodeView debug information, with source paths relative to the repository
# (".\src\api\ClientExports.cpp" in the objects; the link's pdbsourcepath
# of "." makes it "src\api\ClientExports.cpp" in the PDB), not the build
# machine's absolute paths: the PDB ships. With the compiler cache, sources are compiled by paths
# relative to each object's folder, and the map turns that folder into one
# below "."; without it they are absolute, and the compilation folder is
# named as the root instead, so both give the same names.
add_compile_options(-gcodeview "-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.")
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
    add_compile_options("-fdebug-compilation-dir=${CMAKE_SOURCE_DIR}")
endif()
