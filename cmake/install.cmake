# Install rules: the plova executable and its man page, the core library with its headers, a
# CMake package (find_package(plova) gives plova::core) and a pkg-config file. The package is
# relocatable, so `cmake --install build --prefix P` works for any P chosen at install time.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PLOVA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/plova)

# Consumers see the library as plova::core.
set_target_properties(plova_core PROPERTIES EXPORT_NAME core)
# With link-time optimization GCC writes objects that only its own LTO plugin can link. Fat
# objects carry machine code as well, so the installed library links with any toolchain.
if(CMAKE_INTERPROCEDURAL_OPTIMIZATION AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(plova_core PRIVATE -ffat-lto-objects)
endif()
# A sanitized static library needs the sanitizer runtime wherever it is linked.
if(PLOVA_SANITIZE)
  target_link_options(plova_core INTERFACE -fsanitize=address,undefined)
  set(PLOVA_PC_EXTRA_LIBS " -fsanitize=address,undefined")
endif()

install(TARGETS plova RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS plova_core EXPORT plovaTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The public headers under include/plova, included as <plova/plova.h> (or <plova/wav/...>); they
# include each other by relative paths. Internal headers are not installed.
install(FILES plova.h DESTINATION include/plova)
install(FILES wav/float_audio.h wav/status.h wav/wav_header.h wav/wav_input.h wav/wav_output.h
        DESTINATION include/plova/wav)
install(FILES interp/interp.h DESTINATION include/plova/interp)
install(FILES shift/shift_pitch.h shift/shift_stream.h DESTINATION include/plova/shift)
install(FILES docs/plova.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(EXPORT plovaTargets NAMESPACE plova:: DESTINATION ${PLOVA_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/plovaConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/plovaConfig.cmake
                              INSTALL_DESTINATION ${PLOVA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/plovaConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/plovaConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/plovaConfigVersion.cmake
        DESTINATION ${PLOVA_INSTALL_CMAKEDIR})

# plova.pc finds its prefix from its own place, so it stays right for any install prefix.
file(RELATIVE_PATH PLOVA_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" PLOVA_PC_TO_PREFIX "${PLOVA_PC_TO_PREFIX}")
configure_file(cmake/plova.pc.in ${CMAKE_CURRENT_BINARY_DIR}/plova.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/plova.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
