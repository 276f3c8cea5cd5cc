# Installs the build tree into a fresh prefix, then builds and runs the consumer program against
# the installed package, once through find_package and once through pkg-config.
# Where the C interface is built, the C example is built with the C compiler against the
# installed libplova_c and its output compared with the installed plova's.
# Run with cmake -P and -DBUILD_DIR, -DCONSUMER_DIR, -DWORK_DIR, -DLIBDIR, -DCXX, -DCXX_ID,
# -DLV2 (1 where the LV2 plugin is built), -DCAPI (1 where the C interface is built), -DCC (the
# C compiler, or a NOTFOUND value), -DEXAMPLES_DIR and -DSANITIZE (ON for a sanitized build).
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
if(CAPI)
  list(APPEND public_headers plova/plova_c.h)
endif()
list(TRANSFORM public_headers PREPEND include/ OUTPUT_VARIABLE installed_headers)
foreach(installed bin/plova share/man/man1/plova.1 ${installed_headers}
                  ${LIBDIR}/libplova_core.a ${LIBDIR}/pkgconfig/plova.pc
                  ${LIBDIR}/cmake/plova/plovaConfig.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# The LV2 bundle, where the plugin is built, in lib/lv2 where the hosts look.
if(LV2)
  foreach(installed plova.so manifest.ttl plova.ttl)
    if(NOT EXISTS ${prefix}/${LIBDIR}/lv2/plova.lv2/${installed})
      message(FATAL_ERROR "not installed: ${LIBDIR}/lv2/plova.lv2/${installed}")
    endif()
  endforeach()
endif()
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

# The C interface: its header compiles as C89 and as C++, and the C example (C99) reads a WAV
# in small chunks, streams it through libplova_c and writes the installed plova's bytes, in
# chunks of 100 frames and of 1.
if(CAPI)
  if(NOT CC)
    message(FATAL_ERROR "no C compiler for the C interface's check")
  endif()
  set(c_flags -I${prefix}/include -Wall -Wextra -Wpedantic -Werror)
  set(c_libs -L${prefix}/${LIBDIR} -lplova_c -Wl,-rpath,${prefix}/${LIBDIR})
  if(SANITIZE)
    list(APPEND c_libs -fsanitize=address,undefined)
  endif()
  file(WRITE ${WORK_DIR}/c_api.c
       "#include <plova/plova_c.h>\n"
       "int main(void) {\n"
       "    return plova_c_api_version() == PLOVA_C_API_VERSION &&\n"
       "           plova_pitch_ratio(12) == 2.000000000000001 ? 0 : 1;\n"
       "}\n")
  run_checked(${CC} -std=c89 ${c_flags} ${WORK_DIR}/c_api.c ${c_libs} -o ${WORK_DIR}/c_api)
  run_checked(${WORK_DIR}/c_api)
  run_checked(${CXX} -x c++ -std=c++11 ${c_flags} ${WORK_DIR}/c_api.c -x none ${c_libs}
              -o ${WORK_DIR}/c_api_cxx)
  run_checked(${WORK_DIR}/c_api_cxx)
  run_checked(${CC} -std=c99 ${c_flags} ${EXAMPLES_DIR}/stream_wav.c ${c_libs}
              -o ${WORK_DIR}/stream_wav)
  foreach(run "7;100" "-5;1")
    list(GET run 0 key)
    list(GET run 1 chunk)
    run_checked(${prefix}/bin/plova ${WORK_DIR}/consumer_in.wav ${WORK_DIR}/cli_${key}.wav ${key})
    run_checked(${WORK_DIR}/stream_wav ${WORK_DIR}/consumer_in.wav ${WORK_DIR}/c_${key}.wav
                ${key} ${chunk})
    file(SHA256 ${WORK_DIR}/cli_${key}.wav cli_hash)
    file(SHA256 ${WORK_DIR}/c_${key}.wav c_hash)
    if(NOT cli_hash STREQUAL c_hash)
      message(FATAL_ERROR "the C example's output for ${key} in chunks of ${chunk} differs "
                          "from plova's")
    endif()
  endforeach()
endif()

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
