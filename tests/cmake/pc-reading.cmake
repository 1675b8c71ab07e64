# How the configure reads a libcrypto.pc without pkg-config, and names the
# packages of the libraries it lists that are missing: the functions of
# cmake/Sm2ToolsOpenSSL.cmake and cmake/Sm2ToolsHelpers.cmake, called on
# small files written here. Where pkgconf is installed, each reading is
# also compared with what it prints for the same file.
#
# usage: cmake -DSOURCE_DIR=<source> -DSCRATCH=<directory> -P pc-reading.cmake
# (SCRATCH is emptied first)
# (-DMISSING=<library;library...> runs one configure's end instead: each
# library noted missing with its package, then the stop.)
cmake_minimum_required(VERSION 3.18)
include("${SOURCE_DIR}/cmake/Sm2ToolsOpenSSL.cmake")
include("${SOURCE_DIR}/cmake/Sm2ToolsHelpers.cmake")

if(DEFINED MISSING)
  foreach(dep IN LISTS MISSING)
    sm2tools_debian_library_package(package "${dep}")
    sm2tools_missing_package("${package}" "-l${dep}")
  endforeach()
  sm2tools_stop_if_packages_missing()
  return()
endif()

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(failures 0)
macro(check name got expected)
  if("${got}" STREQUAL "${expected}")
    message("ok: ${name}")
  else()
    message("FAIL: ${name}: expected [${expected}]\n  got [${got}]")
    math(EXPR failures "${failures} + 1")
  endif()
endmacro()

find_program(pkgconf NAMES pkgconf)
# pc_case(<name> <field> <expected> <lines...>): the file's lines, one
# argument each.
function(pc_case name field expected)
  set(pc "${SCRATCH}/${name}.pc")
  string(REPLACE ";" "\n" text "${ARGN}")
  file(WRITE "${pc}" "${text}\n")
  sm2tools_pc_field(got "${pc}" "${field}")
  check("${name}" "${got}" "${expected}")
  if(pkgconf)
    # What pkgconf makes of the whole file, Libs then Libs.private.
    sm2tools_pc_field(libs "${pc}" Libs)
    sm2tools_pc_field(libs_private "${pc}" Libs.private)
    execute_process(COMMAND "${pkgconf}" --libs --static --keep-system-libs "${name}"
      RESULT_VARIABLE status OUTPUT_VARIABLE printed OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_VARIABLE printed)
    string(STRIP "${libs} ${libs_private}" ours)
    check("${name}, as pkgconf reads it" "${status}: ${printed}" "0: ${ours}")
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

set(ENV{PKG_CONFIG_PATH} "${SCRATCH}")
set(ENV{PKG_CONFIG_LIBDIR} "${SCRATCH}")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
set(head "prefix=/opt/ssl" "exec_prefix=\${prefix}" "libdir=\${exec_prefix}/lib64" "zlibdir=/opt/zlib" ""
  "Name: OpenSSL-libcrypto" "Description: d" "Version: 3.5.0")
pc_case(variables-from-variables Libs "-L/opt/ssl/lib64 -lcrypto"
  ${head} "Libs: -L\${libdir} -lcrypto")
pc_case(two-variables-on-one-line Libs.private "-L/opt/zlib/lib -Wl,-rpath,/opt/ssl/lib64 -lz"
  ${head} "Libs: -L\${libdir} -lcrypto" "Libs.private: -L\${zlibdir}/lib -Wl,-rpath,\${libdir} -lz")
pc_case(two-libs-private-lines Libs.private "-L/opt/zlib/lib -lz -ldl -pthread"
  ${head} "Libs: -L\${libdir} -lcrypto" "Libs.private: -L\${zlibdir}/lib -lz" "Libs.private: -ldl -pthread")
pc_case(an-empty-line-of-the-field Libs.private "-lz -ldl"
  ${head} "Libs: -lcrypto" "Libs.private:" "Libs.private: -lz" "Libs.private: -ldl")
pc_case(libs-is-not-libs-private Libs "-L/opt/ssl/lib64 -lcrypto"
  ${head} "Libs.private: -lz" "Libs: -L\${libdir} -lcrypto")
# A variable is what it was when the line was read: one defined later, or
# never, is empty there.
pc_case(variable-defined-later Libs "-L -lcrypto -lzx"
  "prefix=/opt/ssl" "Name: OpenSSL-libcrypto" "Description: d" "Version: 3.5.0"
  "Libs: -L\${libdir} -lcrypto -lz\${undefined}x" "libdir=\${prefix}/lib")

# The end of a configure that found none of these: each package named once
# in the install command, each library on its line.
set(missing z brotlienc brotlidec sm2tools-absent brotlicommon)
execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${SOURCE_DIR} "-DMISSING=${missing}"
  -P "${CMAKE_CURRENT_LIST_FILE}" RESULT_VARIABLE status ERROR_VARIABLE message)
string(REGEX REPLACE "^CMake Error at [^\n]*:\n" "" message "${message}")
string(REGEX REPLACE "\nCall Stack.*" "" message "${message}")
string(STRIP "${message}" message)
string(CONCAT expected
  "Missing packages; install them, or configure without what needs each:\n\n"
  "    zlib1g-dev: -lz\n"
  "    libbrotli-dev: -lbrotlienc\n"
  "    libbrotli-dev: -lbrotlidec\n"
  "    -lsm2tools-absent\n"
  "    libbrotli-dev: -lbrotlicommon\n"
  "      apt-get install --no-install-recommends zlib1g-dev libbrotli-dev")
check("missing-packages-named-once" "${status}\n${message}" "1\n${expected}")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failed")
endif()
