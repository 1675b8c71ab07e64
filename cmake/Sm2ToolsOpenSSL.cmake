# Where each program's OpenSSL comes from, and making sure it is compiled
# against the headers of the library it links.

# The prefix a from-source OpenSSL installs into by default. The compiler
# searches its include directory before the system's, so with an empty root
# it is kept out of the search: that means the distribution's OpenSSL.
set(SM2TOOLS_LOCAL_PREFIX "/usr/local")
set(sm2tools_local_dirs "${SM2TOOLS_LOCAL_PREFIX}/include" "${SM2TOOLS_LOCAL_PREFIX}/lib"
  "${SM2TOOLS_LOCAL_PREFIX}/lib64")
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(APPEND sm2tools_local_dirs "${SM2TOOLS_LOCAL_PREFIX}/lib/${CMAKE_LIBRARY_ARCHITECTURE}"
    "${SM2TOOLS_LOCAL_PREFIX}/include/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

# sm2tools_header_farm(<out-var> <name> <include-dir>)
# A directory of the build tree whose openssl/ holds links to exactly the
# headers of <include-dir> (and its multiarch part, as Debian splits them).
# Being no implicit directory, it is passed first on the command line, ahead
# of anything the compiler would find in /usr/local/include.
function(sm2tools_header_farm out name include_dir)
  set(farm "${PROJECT_BINARY_DIR}/openssl-headers/${name}")
  file(REMOVE_RECURSE "${farm}")
  file(MAKE_DIRECTORY "${farm}/openssl")
  set(parts "${include_dir}/openssl")
  if(CMAKE_LIBRARY_ARCHITECTURE AND IS_DIRECTORY "${include_dir}/${CMAKE_LIBRARY_ARCHITECTURE}/openssl")
    list(APPEND parts "${include_dir}/${CMAKE_LIBRARY_ARCHITECTURE}/openssl")
  endif()
  foreach(part IN LISTS parts)
    file(GLOB headers RELATIVE "${part}" "${part}/*.h")
    foreach(h IN LISTS headers)
      file(CREATE_LINK "${part}/${h}" "${farm}/openssl/${h}" SYMBOLIC)
    endforeach()
  endforeach()
  set(${out} "${farm}" PARENT_SCOPE)
endfunction()

# sm2tools_check_header_matches_library(<what> <include-dir> <libraries>)
# Builds and runs a program that compares the header's version number with
# the one the linked library reports; stops the configure when they differ.
function(sm2tools_check_header_matches_library what include_dir libraries)
  set(dir "${PROJECT_BINARY_DIR}/openssl-version-check/${what}")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/check.c" [[
#include <stdio.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
int main(void)
{
    printf("%lx %lx", (unsigned long)OPENSSL_VERSION_NUMBER, (unsigned long)OpenSSL_version_num());
    return OPENSSL_VERSION_NUMBER == OpenSSL_version_num() ? 0 : 1;
}
]])
  try_run(run_result compile_result "${dir}/build" "${dir}/check.c"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${include_dir}"
    LINK_LIBRARIES ${libraries}
    COMPILE_OUTPUT_VARIABLE compile_output
    RUN_OUTPUT_VARIABLE run_output)
  if(NOT compile_result)
    message(FATAL_ERROR "${what}: cannot build a program against the OpenSSL headers in ${include_dir} "
      "and ${libraries}:\n${compile_output}")
  endif()
  if(NOT run_result EQUAL 0)
    string(REPLACE " " ";" versions "${run_output}")
    list(GET versions 0 header_version)
    list(LENGTH versions n)
    set(library_version "unknown")
    if(n GREATER 1)
      list(GET versions 1 library_version)
    endif()
    message(FATAL_ERROR "${what}: the OpenSSL headers in ${include_dir} (version number 0x${header_version}) "
      "are not those of the library it links, ${libraries} (0x${library_version}). "
      "Point the build at one installation: headers and library of the same OpenSSL.")
  endif()
endfunction()

# sm2tools_header_version(<out-var> <include-dir>)
# The version the headers declare, as major.minor.patch.
function(sm2tools_header_version out include_dir)
  set(header "${include_dir}/openssl/opensslv.h")
  foreach(part MAJOR MINOR PATCH)
    file(STRINGS "${header}" line REGEX "^# *define +OPENSSL_VERSION_${part} +[0-9]+")
    if(line MATCHES "OPENSSL_VERSION_${part} +([0-9]+)")
      set(${part} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(DEFINED MAJOR AND DEFINED MINOR AND DEFINED PATCH)
    set(${out} "${MAJOR}.${MINOR}.${PATCH}" PARENT_SCOPE)
    return()
  endif()
  # Before 3.0: 0xMNNFFPPS
  file(STRINGS "${header}" line REGEX "^# *define +OPENSSL_VERSION_NUMBER +0x[0-9a-fA-F]+")
  if(NOT line MATCHES "0x([0-9a-fA-F])([0-9a-fA-F][0-9a-fA-F])([0-9a-fA-F][0-9a-fA-F])")
    message(FATAL_ERROR "no OpenSSL version found in ${header}")
  endif()
  math(EXPR major "0x${CMAKE_MATCH_1}")
  math(EXPR minor "0x${CMAKE_MATCH_2}")
  math(EXPR fix "0x${CMAKE_MATCH_3}")
  set(${out} "${major}.${minor}.${fix}" PARENT_SCOPE)
endfunction()

# sm2tools_default_sm2_id(<out-var> <version>)
# The SM2 identifier the library uses when none is set, as measured: from
# 4.0 on GM/T 0009's "1234567812345678", on 3.x the empty one; 1.1.1 has none
# (its SM2 needs one set, and it reads SM2 keys as EC anyway).
function(sm2tools_default_sm2_id out version)
  if(version VERSION_GREATER_EQUAL 4.0)
    set(${out} "1234567812345678" PARENT_SCOPE)
  elseif(version VERSION_GREATER_EQUAL 3.0)
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "none" PARENT_SCOPE)
  endif()
endfunction()

# sm2tools_pc_field(<out-var> <pc-file> <field>)
# A field of a pkg-config file ("Libs", "Libs.private") with the file's
# ${variables} expanded, read by CMake itself: no pkg-config is needed. As
# pkg-config does, a variable is expanded where it is defined, from those
# defined before it; a field given on more than one line is the lines
# joined, as pkgconf reads it.
function(sm2tools_pc_field out pc field)
  file(STRINGS "${pc}" lines)
  string(REPLACE "." "\\." field_re "${field}")
  set(value "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_.]+)=(.*)$")
      set(name "${CMAKE_MATCH_1}")
      set(text "${CMAKE_MATCH_2}")
    elseif(line MATCHES "^${field_re}:(.*)$")
      set(name "")
      set(text "${CMAKE_MATCH_1}")
    else()
      continue()
    endif()
    while(text MATCHES "\\\${([A-Za-z0-9_.]+)}")
      set(ref "${CMAKE_MATCH_1}")
      string(REPLACE "\${${ref}}" "${sm2tools_pc_var_${ref}}" text "${text}")
    endwhile()
    if(name STREQUAL "")
      string(STRIP "${text}" text)
      if(value STREQUAL "")
        set(value "${text}")
      elseif(NOT text STREQUAL "")
        string(APPEND value " ${text}")
      endif()
    else()
      set(sm2tools_pc_var_${name} "${text}")
    endif()
  endforeach()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The Debian packages that provide the libraries an OpenSSL may list in its
# Libs.private, for the configure's message when one is missing.
set(SM2TOOLS_DEBIAN_LIBRARY_PACKAGES
  z=zlib1g-dev zstd=libzstd-dev brotlienc=libbrotli-dev brotlidec=libbrotli-dev brotlicommon=libbrotli-dev)
# sm2tools_debian_library_package(<out-var> <name>)
# The package of the library -l<name> from the list above; empty when it
# is not in it.
function(sm2tools_debian_library_package out name)
  set(package "")
  foreach(pair IN LISTS SM2TOOLS_DEBIAN_LIBRARY_PACKAGES)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 library)
    if(library STREQUAL name)
      list(GET pair 1 package)
    endif()
  endforeach()
  set(${out} "${package}" PARENT_SCOPE)
endfunction()
