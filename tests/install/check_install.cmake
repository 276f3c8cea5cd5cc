# Installs the build tree into a fresh prefix, then builds and runs the consumer program against
# the installed package, once through find_package and once through pkg-config.
# Run with cmake -P and -DBUILD_DIR, -DCONSUMER_DIR, -DWORK_DIR, -DLIBDIR, -DCXX, -DCXX_ID.
cmake_minimum_required(VERSION 3.25)

function(run_checked)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run_checked(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The public headers, and nothing else under include/: internal headers stay out.
set(public_headers plova/plova.h plova/wav/status.h plova/wav/wav_header.h plova/wav/wav_input.h
                   plova/wav/wav_output.h plova/wav/float_audio.h plova/interp/interp.h
                   plova/shift/shift_pitch.h plova/shift/shift_stream.h)
list(TRANSFORM public_headers PREPEND include/ OUTPUT_VARIABLE installed_headers)
foreach(installed bin/plova share/man/man1/plova.1 ${installed_headers}
                  ${LIBDIR}/libplova_core.a ${LIBDIR}/pkgconfig/plova.pc
                  ${LIBDIR}/cmake/plova/plovaConfig.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT headers)
list(SORT public_headers)
if(NOT headers STREQUAL public_headers)
  message(FATAL_ERROR "installed headers are not the public ones: ${headers}")
endif()

# The installed program runs: without arguments it prints its usage text and exits with 255.
execute_process(COMMAND ${prefix}/bin/plova RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 255)
  message(FATAL_ERROR "installed plova without arguments exited with ${result}, not 255")
endif()

# find_package(plova) and plova::core.
run_checked(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer
            -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run_checked(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run_checked(${WORK_DIR}/consumer/consumer ${WORK_DIR})

# plova.pc, looked up only in the new prefix.
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT PKG_CONFIG)
  # The test counts as skipped on this line, and the line says why.
  message("Skipped\npkg-config not found: plova.pc not checked (the CMake package passed)")
  return()
endif()
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs plova RESULT_VARIABLE result
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config cannot resolve plova")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
# Without GCC's LTO plugin, as another toolchain links: the library must hold machine code.
if(CXX_ID STREQUAL "GNU")
  list(APPEND flags -fno-use-linker-plugin)
endif()
run_checked(${CXX} ${CONSUMER_DIR}/consumer.cpp ${flags} -o ${WORK_DIR}/consumer_pc)
run_checked(${WORK_DIR}/consumer_pc ${WORK_DIR})
