# What `cmake --install <build> --prefix <dir>` lays out: a folder a host
# developer can take away.
#
#   bin/      Brisko.dll with its symbols, Brisko.pdb (cmake/ShippedDll.cmake),
#             and the tools (host, control-centre console, SDK simulator, log
#             compressor)
#   lib/      import libraries: libBrisko.dll.a (mingw) and Brisko.lib (MSVC)
#   include/  Brisko.h
#   bin/recorder/  the SDK recorder, under the SDK's own file name
#   data/     sample resource and definitions files, the demo scenario
#   docs/     the documentation, the tools' pages under docs/tools/
#   lib/cmake/Brisko/   the CMake package: find_package(Brisko CONFIG) gives
#             the imported target Brisko::Brisko
#   toolchain/mingw-w64-x86_64.cmake   a toolchain file for a host's own
#             mingw-w64 build, which also finds the package
#   README.md what a host developer reads first
#
# The install copies and builds nothing: `cmake --build <build> --target
# distribution` builds every file it copies (the demo and scripts/package.sh
# do so), and each installed target is added to that target below.
#
# Every version a user sees (the version resources, the package version and
# the release zip's name) is project(VERSION) in the top CMakeLists.txt.

# Pinned so the mingw import library keeps its usual name although the DLL
# itself has no prefix.
set_target_properties(Brisko PROPERTIES IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")

# MSVC's link.exe expects the short import format, which llvm-dlltool writes.
# GNU dlltool's long format is the fallback when LLVM is not installed.
# Everything the install copies, built by one target: an install right after
# a build of only some targets would otherwise stop at the first missing file.
add_custom_target(distribution)
add_dependencies(distribution Brisko)

include(${CMAKE_CURRENT_LIST_DIR}/ShippedDll.cmake)
if(TARGET Brisko_shipped)
    add_dependencies(distribution Brisko_shipped)
endif()

set(BRISKO_DEF_FILE ${PROJECT_SOURCE_DIR}/src/api/Brisko.def)
set(BRISKO_MSVC_IMPORT_LIB ${CMAKE_BINARY_DIR}/msvc/Brisko.lib)
find_program(BRISKO_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(BRISKO_LLVM_DLLTOOL)
    set(brisko_dlltool_command ${BRISKO_LLVM_DLLTOOL} -m i386:x86-64 -d ${BRISKO_DEF_FILE} -l ${BRISKO_MSVC_IMPORT_LIB})
elseif(CMAKE_DLLTOOL)
    message(STATUS "llvm-dlltool not found: Brisko.lib is written by GNU dlltool (long import format)")
    set(brisko_dlltool_command ${CMAKE_DLLTOOL} -m i386:x86-64 -d ${BRISKO_DEF_FILE}
        --output-lib ${BRISKO_MSVC_IMPORT_LIB})
else()
    message(WARNING "No dlltool found: the install has no Brisko.lib for MSVC")
endif()
if(brisko_dlltool_command)
    add_custom_command(
        OUTPUT ${BRISKO_MSVC_IMPORT_LIB}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/msvc
        COMMAND ${brisko_dlltool_command}
        DEPENDS ${BRISKO_DEF_FILE}
        COMMENT "Writing the MSVC import library Brisko.lib"
        VERBATIM)
    add_custom_target(Brisko_msvc_import_lib ALL DEPENDS ${BRISKO_MSVC_IMPORT_LIB})
    add_dependencies(distribution Brisko_msvc_import_lib)
    install(FILES ${BRISKO_MSVC_IMPORT_LIB} DESTINATION lib)
endif()

if(BRISKO_SHIPPED_PDB)
    install(FILES ${BRISKO_TESTED_DLL} ${BRISKO_SHIPPED_PDB} DESTINATION bin)
    install(TARGETS Brisko ARCHIVE DESTINATION lib)
else()
    install(TARGETS Brisko RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/Brisko.h DESTINATION include)

foreach(tool brisko_host control-centre LogCompressor)
    if(TARGET ${tool})
        install(TARGETS ${tool} RUNTIME DESTINATION bin)
        add_dependencies(distribution ${tool})
    endif()
endforeach()
# The SDK simulator's import library is for nobody: only its DLL is installed.
if(TARGET zelnor_api64)
    install(TARGETS zelnor_api64 RUNTIME DESTINATION bin ARCHIVE DESTINATION lib EXCLUDE_FROM_ALL)
    add_dependencies(distribution zelnor_api64)
endif()
# The recorder carries the SDK's own file name, so it gets a folder of its own:
# a support engineer copies it over the real SDK only when asked to record.
if(TARGET zelnor_recorder)
    install(TARGETS zelnor_recorder RUNTIME DESTINATION bin/recorder ARCHIVE DESTINATION lib EXCLUDE_FROM_ALL)
    add_dependencies(distribution zelnor_recorder)
endif()

# Checked when installing, not when configuring, so that files added since do
# not need a new configure.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/ DESTINATION data OPTIONAL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs OPTIONAL)
foreach(tool host control-centre sdk-simulator sdk-recorder compressor)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/${tool}/README.md DESTINATION docs/tools RENAME ${tool}.md OPTIONAL)
endforeach()

# The CMake package. Its paths are relative to the file itself, so the tree
# may be moved or unpacked anywhere.
include(CMakePackageConfigHelpers)
set(BRISKO_INSTALL_BINDIR bin)
set(BRISKO_INSTALL_LIBDIR lib)
set(BRISKO_INSTALL_INCLUDEDIR include)
set(BRISKO_PACKAGE_DIR lib/cmake/Brisko)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/BriskoConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/BriskoConfig.cmake
    INSTALL_DESTINATION ${BRISKO_PACKAGE_DIR}
    PATH_VARS BRISKO_INSTALL_BINDIR BRISKO_INSTALL_LIBDIR BRISKO_INSTALL_INCLUDEDIR)
# The checks of the version file also turn away a 32-bit consumer: the DLL is
# 64-bit only.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/BriskoConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/BriskoConfig.cmake ${CMAKE_BINARY_DIR}/package/BriskoConfigVersion.cmake
    DESTINATION ${BRISKO_PACKAGE_DIR})

# A host team cross-compiling with Debian's mingw-w64 names this one file and
# needs no other flag: it also points package searches at this tree.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/HostToolchain.cmake DESTINATION toolchain RENAME mingw-w64-x86_64.cmake)

# The README shows tested files between marker lines (scripts/readme-blocks.sh);
# the markers name repository files, which the reader of the install tree
# does not have.
set(brisko_host_readme ${PROJECT_SOURCE_DIR}/cmake/README-host.md.in)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${brisko_host_readme})
file(READ ${brisko_host_readme} brisko_readme_text)
string(REGEX REPLACE "<!-- (file: [^\n]*|end of file) -->\n" "" brisko_readme_text "${brisko_readme_text}")
file(WRITE ${CMAKE_BINARY_DIR}/package/README.md.in "${brisko_readme_text}")
configure_file(${CMAKE_BINARY_DIR}/package/README.md.in ${CMAKE_BINARY_DIR}/package/README.md @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/README.md DESTINATION .)

# The release zip is the install tree under one folder named after the
# version: `cpack` in the build folder, or scripts/package.sh.
# CPack would otherwise build every target (tests and benchmarks included)
# before it installs; scripts/package.sh builds just what the zip holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Brisko)
set(CPACK_PACKAGE_VENDOR Ardentis)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Brisko-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/release)
set(CPACK_OUTPUT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
include(CPack)
