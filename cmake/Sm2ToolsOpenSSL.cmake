# Where each program's OpenSSL comes from, and making sure it is compiled
# against the headers of the library it links: sm2tools_find_shared_openssl
# for sigverify and eckeygen, sm2tools_find_static_openssl for certcheck, at
# the end of this file.

include(CheckCSourceCompiles)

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

# sm2tools_find_shared_openssl()
# sigverify and eckeygen: the shared libcrypto/libssl of OPENSSL_ROOT_DIR
# (empty: the distribution's, whatever is in /usr/local), as the INTERFACE
# target sm2tools_openssl_shared. Sets SM2TOOLS_SHARED_OPENSSL_VERSION and
# SM2TOOLS_SIGVERIFY_DEFAULT_SM2_ID; OPENSSL_INCLUDE_DIR and
# OPENSSL_CRYPTO_LIBRARY are FindOpenSSL's cache entries.
function(sm2tools_find_shared_openssl)
  if(NOT OPENSSL_ROOT_DIR AND "$ENV{OPENSSL_ROOT_DIR}" STREQUAL "")
    # Set in this function's scope only.
    list(APPEND CMAKE_IGNORE_PATH ${sm2tools_local_dirs})
    find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
    list(REMOVE_ITEM CMAKE_IGNORE_PATH ${sm2tools_local_dirs})
  else()
    # A named installation is used or the configure stops: FindOpenSSL would
    # otherwise quietly take the distribution's when the prefix holds none.
    set(sm2tools_shared_root "${OPENSSL_ROOT_DIR}")
    if(sm2tools_shared_root STREQUAL "")
      set(sm2tools_shared_root "$ENV{OPENSSL_ROOT_DIR}")
    endif()
    find_package(OpenSSL COMPONENTS Crypto SSL)
    get_filename_component(sm2tools_shared_root_real "${sm2tools_shared_root}" REALPATH)
    get_filename_component(sm2tools_shared_include_real "${OPENSSL_INCLUDE_DIR}" REALPATH)
    # The library's directory, not the file: a prefix may link its libraries in.
    get_filename_component(sm2tools_shared_crypto_real "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
    get_filename_component(sm2tools_shared_crypto_real "${sm2tools_shared_crypto_real}" REALPATH)
    string(FIND "${sm2tools_shared_include_real}/" "${sm2tools_shared_root_real}/" include_at)
    string(FIND "${sm2tools_shared_crypto_real}/" "${sm2tools_shared_root_real}/" crypto_at)
    if(NOT OPENSSL_FOUND OR NOT include_at EQUAL 0 OR NOT crypto_at EQUAL 0)
      message(FATAL_ERROR "OPENSSL_ROOT_DIR=${sm2tools_shared_root} holds no usable OpenSSL "
        "(headers and shared libcrypto and libssl) for sigverify and eckeygen; found instead: "
        "'${OPENSSL_INCLUDE_DIR}', '${OPENSSL_CRYPTO_LIBRARY}'.")
    endif()
  endif()
  sm2tools_header_farm(sm2tools_shared_openssl_headers shared "${OPENSSL_INCLUDE_DIR}")
  add_library(sm2tools_openssl_shared INTERFACE)
  target_include_directories(sm2tools_openssl_shared BEFORE INTERFACE "${sm2tools_shared_openssl_headers}")
  target_link_libraries(sm2tools_openssl_shared INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  sm2tools_check_header_matches_library(sigverify-eckeygen "${sm2tools_shared_openssl_headers}"
    "${OPENSSL_CRYPTO_LIBRARY}")
  sm2tools_header_version(SM2TOOLS_SHARED_OPENSSL_VERSION "${sm2tools_shared_openssl_headers}")
  sm2tools_default_sm2_id(SM2TOOLS_SIGVERIFY_DEFAULT_SM2_ID "${SM2TOOLS_SHARED_OPENSSL_VERSION}")
  if(DEFINED SIGVERIFY_SM2_ID)
    set(sigverify_id_note "SIGVERIFY_SM2_ID sets \"${SIGVERIFY_SM2_ID}\"")
  elseif(SM2TOOLS_SIGVERIFY_DEFAULT_SM2_ID STREQUAL "none")
    set(sigverify_id_note "no SIGVERIFY_SM2_ID: this series reads SM2 keys as EC keys and sets no identifier")
  else()
    set(sigverify_id_note "no SIGVERIFY_SM2_ID: the library's default identifier applies, \"${SM2TOOLS_SIGVERIFY_DEFAULT_SM2_ID}\"")
  endif()
  message(STATUS "sigverify, eckeygen: OpenSSL ${SM2TOOLS_SHARED_OPENSSL_VERSION} (${OPENSSL_CRYPTO_LIBRARY}); "
    "${sigverify_id_note}")
  set(SM2TOOLS_SHARED_OPENSSL_VERSION "${SM2TOOLS_SHARED_OPENSSL_VERSION}" PARENT_SCOPE)
  set(SM2TOOLS_SIGVERIFY_DEFAULT_SM2_ID "${SM2TOOLS_SIGVERIFY_DEFAULT_SM2_ID}" PARENT_SCOPE)
endfunction()

# sm2tools_find_static_openssl()
# certcheck links libcrypto statically, from a 3.x installation: that series
# reads a key on the SM2 curve as an SM2 key, which the check relies on. The
# installation is CERTCHECK_OPENSSL_ROOT_DIR's (empty: the distribution's,
# whatever is in /usr/local), as the IMPORTED GLOBAL target
# certcheck_crypto_static. Sets the cache entries CERTCHECK_OPENSSL_INCLUDE_DIR,
# CERTCHECK_CRYPTO_STATIC_LIBRARY, SM2TOOLS_CERTCHECK_OPENSSL_VERSION and
# SM2TOOLS_CERTCHECK_DEFAULT_SM2_ID.
function(sm2tools_find_static_openssl)
  if(NOT "${CERTCHECK_OPENSSL_ROOT_DIR}" STREQUAL "${sm2tools_certcheck_root_seen}")
    unset(CERTCHECK_OPENSSL_INCLUDE_DIR CACHE)
    unset(CERTCHECK_CRYPTO_STATIC_LIBRARY CACHE)
    set(sm2tools_certcheck_root_seen "${CERTCHECK_OPENSSL_ROOT_DIR}" CACHE INTERNAL "")
  endif()
  if(CERTCHECK_OPENSSL_ROOT_DIR)
    find_path(CERTCHECK_OPENSSL_INCLUDE_DIR openssl/opensslv.h
      PATHS "${CERTCHECK_OPENSSL_ROOT_DIR}/include" NO_DEFAULT_PATH)
    find_library(CERTCHECK_CRYPTO_STATIC_LIBRARY NAMES libcrypto.a
      PATHS "${CERTCHECK_OPENSSL_ROOT_DIR}/lib64" "${CERTCHECK_OPENSSL_ROOT_DIR}/lib" NO_DEFAULT_PATH)
  else()
    # Empty: the distribution's OpenSSL, whatever is in /usr/local.
    list(APPEND CMAKE_IGNORE_PATH ${sm2tools_local_dirs})
    find_path(CERTCHECK_OPENSSL_INCLUDE_DIR openssl/opensslv.h)
    find_library(CERTCHECK_CRYPTO_STATIC_LIBRARY NAMES libcrypto.a)
    list(REMOVE_ITEM CMAKE_IGNORE_PATH ${sm2tools_local_dirs})
  endif()
  set(certcheck_ways_out "Give a 3.x installation with -DCERTCHECK_OPENSSL_ROOT_DIR=<a 3.x prefix>, \
  or leave certcheck out with -DSM2TOOLS_BUILD_CERTCHECK=OFF.")
  if(NOT CERTCHECK_OPENSSL_INCLUDE_DIR OR NOT CERTCHECK_CRYPTO_STATIC_LIBRARY)
    message(FATAL_ERROR
      "certcheck needs the headers and the static libcrypto.a of an OpenSSL 3.x installation "
      "(prefix: '${CERTCHECK_OPENSSL_ROOT_DIR}'; empty means the distribution's). "
      "Install libssl-dev, or: ${certcheck_ways_out}")
  endif()
  sm2tools_header_farm(certcheck_openssl_headers certcheck "${CERTCHECK_OPENSSL_INCLUDE_DIR}")

  set(CMAKE_REQUIRED_INCLUDES "${certcheck_openssl_headers}")
  set(CMAKE_REQUIRED_QUIET ON)
  unset(CERTCHECK_OPENSSL_IS_3X CACHE)
  unset(CERTCHECK_OPENSSL_HAS_SM2_SM3 CACHE)
  check_c_source_compiles([[
  #include <openssl/opensslv.h>
  #if !defined(OPENSSL_VERSION_MAJOR) || OPENSSL_VERSION_MAJOR < 3
  #error older than 3.0
  #endif
  int main(void) { return 0; }
  ]] CERTCHECK_OPENSSL_IS_3X)
  check_c_source_compiles([[
  #include <openssl/opensslconf.h>
  #if defined(OPENSSL_NO_SM2) || defined(OPENSSL_NO_SM3)
  #error built without SM2 or SM3
  #endif
  int main(void) { return 0; }
  ]] CERTCHECK_OPENSSL_HAS_SM2_SM3)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_QUIET)
  if(NOT CERTCHECK_OPENSSL_IS_3X)
    message(FATAL_ERROR "certcheck needs OpenSSL 3.x; the headers in ${CERTCHECK_OPENSSL_INCLUDE_DIR} are older. "
      "${certcheck_ways_out}")
  endif()
  if(NOT CERTCHECK_OPENSSL_HAS_SM2_SM3)
    message(FATAL_ERROR "certcheck needs SM2 and SM3; the OpenSSL in ${CERTCHECK_OPENSSL_INCLUDE_DIR} was built without them.")
  endif()

  # What the static library itself needs, as its installation's libcrypto.pc
  # says (zlib and zstd from 3.5 on). Only libcrypto is linked statically: the
  # others are the distribution's shared libraries, as Debian wants them (no
  # embedded copies), and the package depends on them. The file is read here
  # rather than through pkg-config, which a plain build system may not have;
  # a library it lists that is not there is named, with its package, at the
  # end of the configure instead of failing the link with a page of symbols.
  find_package(Threads REQUIRED)
  get_filename_component(certcheck_crypto_libdir "${CERTCHECK_CRYPTO_STATIC_LIBRARY}" DIRECTORY)
  set(certcheck_crypto_pc "${certcheck_crypto_libdir}/pkgconfig/libcrypto.pc")
  set(certcheck_crypto_deps "")
  set(certcheck_crypto_deps_missing FALSE)
  if(EXISTS "${certcheck_crypto_pc}")
    sm2tools_pc_field(certcheck_pc_libs "${certcheck_crypto_pc}" Libs)
    sm2tools_pc_field(certcheck_pc_libs_private "${certcheck_crypto_pc}" Libs.private)
    separate_arguments(certcheck_pc_libs UNIX_COMMAND "${certcheck_pc_libs} ${certcheck_pc_libs_private}")
    set(certcheck_pc_dirs "")
    foreach(item IN LISTS certcheck_pc_libs)
      if(item MATCHES "^-L(.+)")
        list(APPEND certcheck_pc_dirs "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    foreach(item IN LISTS certcheck_pc_libs)
      if(item MATCHES "^-L" OR item STREQUAL "-lcrypto")
        continue()
      elseif(item STREQUAL "-pthread" OR item STREQUAL "-lpthread")
        list(APPEND certcheck_crypto_deps Threads::Threads)
      elseif(item MATCHES "^-l(dl|rt|m|c|atomic)$")
        # The C library's and the compiler's own: linked as they are.
        list(APPEND certcheck_crypto_deps "${item}")
      elseif(item MATCHES "^-l(.+)")
        set(dep "${CMAKE_MATCH_1}")
        # The shared form, also where the installation's own directory holds
        # it; a static one only where there is no shared one.
        find_library(CERTCHECK_DEP_${dep}_SHARED NAMES "lib${dep}.so" HINTS ${certcheck_pc_dirs})
        if(NOT CERTCHECK_DEP_${dep}_SHARED)
          find_library(CERTCHECK_DEP_${dep}_STATIC NAMES "lib${dep}.a" HINTS ${certcheck_pc_dirs})
        endif()
        if(CERTCHECK_DEP_${dep}_SHARED)
          list(APPEND certcheck_crypto_deps "${CERTCHECK_DEP_${dep}_SHARED}")
        elseif(CERTCHECK_DEP_${dep}_STATIC)
          list(APPEND certcheck_crypto_deps "${CERTCHECK_DEP_${dep}_STATIC}")
        else()
          set(certcheck_crypto_deps_missing TRUE)
          sm2tools_debian_library_package(package "${dep}")
          string(CONCAT why "${item}, for certcheck's static libcrypto.a, as ${certcheck_crypto_pc} lists "
            "(or configure with -DSM2TOOLS_BUILD_CERTCHECK=OFF)")
          if(package STREQUAL "")
            set(why "lib${dep}.so, in no package this build knows of: ${why}")
          endif()
          sm2tools_missing_package("${package}" "${why}")
        endif()
      else()
        list(APPEND certcheck_crypto_deps "${item}")
      endif()
    endforeach()
  else()
    message(STATUS "certcheck: no libcrypto.pc beside ${CERTCHECK_CRYPTO_STATIC_LIBRARY}; "
      "linking it with threads and ${CMAKE_DL_LIBS} only")
    set(certcheck_crypto_deps Threads::Threads ${CMAKE_DL_LIBS})
  endif()
  list(REMOVE_DUPLICATES certcheck_crypto_deps)
  message(STATUS "certcheck links ${CERTCHECK_CRYPTO_STATIC_LIBRARY} with: ${certcheck_crypto_deps}")

  add_library(certcheck_crypto_static STATIC IMPORTED GLOBAL)
  set_target_properties(certcheck_crypto_static PROPERTIES
    IMPORTED_LOCATION "${CERTCHECK_CRYPTO_STATIC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${certcheck_openssl_headers}"
    INTERFACE_LINK_LIBRARIES "${certcheck_crypto_deps}")
  # Without all of its libraries the check program cannot link; the configure
  # stops at its end naming them.
  if(NOT certcheck_crypto_deps_missing)
    sm2tools_check_header_matches_library(certcheck "${certcheck_openssl_headers}"
      "${CERTCHECK_CRYPTO_STATIC_LIBRARY};${certcheck_crypto_deps}")
  endif()

  sm2tools_header_version(certcheck_openssl_version "${certcheck_openssl_headers}")
  sm2tools_default_sm2_id(certcheck_default_id "${certcheck_openssl_version}")
  set(SM2TOOLS_CERTCHECK_OPENSSL_VERSION "${certcheck_openssl_version}" CACHE INTERNAL "")
  set(SM2TOOLS_CERTCHECK_DEFAULT_SM2_ID "${certcheck_default_id}" CACHE INTERNAL "")
  if(DEFINED CERTCHECK_SM2_ID)
    set(certcheck_id_note "CERTCHECK_SM2_ID sets \"${CERTCHECK_SM2_ID}\"")
  else()
    set(certcheck_id_note "no CERTCHECK_SM2_ID: the library's default identifier applies, \"${certcheck_default_id}\"")
  endif()
  message(STATUS "certcheck: OpenSSL ${certcheck_openssl_version} (${CERTCHECK_CRYPTO_STATIC_LIBRARY}); ${certcheck_id_note}")
endfunction()
