# What `cmake --install <build> --prefix <dir>` lays out: a folder a host
# developer can take away.
#
#   bin/      Brisko.dll and the tools (host, control-centre console, SDK
#             simulator, log compressor)
#   lib/      import libraries: libBrisko.dll.a (mingw) and Brisko.lib (MSVC)
#   include/  Brisko.h
#   data/     sample resource and definitions files
#   docs/     the documentation

# Pinned so the mingw import library keeps its usual name although the DLL
# itself has no prefix.
set_target_properties(Brisko PROPERTIES IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")

# MSVC's link.exe expects the short import format, which llvm-dlltool writes.
# GNU dlltool's long format is the fallback when LLVM is not installed.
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
    install(FILES ${BRISKO_MSVC_IMPORT_LIB} DESTINATION lib)
endif()

install(TARGETS Brisko RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES ${PROJECT_SOURCE_DIR}/include/Brisko.h DESTINATION include)

foreach(tool brisko_host control-centre LogCompressor)
    if(TARGET ${tool})
        install(TARGETS ${tool} RUNTIME DESTINATION bin)
    endif()
endforeach()
# The SDK simulator's import library is for nobody: only its DLL is installed.
if(TARGET zelnor_api64)
    install(TARGETS zelnor_api64 RUNTIME DESTINATION bin ARCHIVE DESTINATION lib EXCLUDE_FROM_ALL)
endif()

# Checked when installing, not when configuring, so that files added since do
# not need a new configure.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/ DESTINATION data OPTIONAL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs OPTIONAL)
foreach(tool host control-centre sdk-simulator compressor)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/${tool}/README.md DESTINATION docs/tools RENAME ${tool}.md OPTIONAL)
endforeach()
