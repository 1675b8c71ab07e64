# Turns a CMake string into the body of a C string literal.
function(sm2tools_c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Sanitizer flags shared by every *-asan variant: stop at the first report.
set(SM2TOOLS_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)

# sm2tools_add_program_target(<target> <source> <header.in> <header> [SANITIZE])
# One program build: its own generated header (from the variables set by the
# caller) and, for the *-asan variants, the sanitizer flags in place of
# _FORTIFY_SOURCE.
macro(sm2tools_add_program_target target source header_in header sanitize)
  set(_confdir "${CMAKE_CURRENT_BINARY_DIR}/${target}-config")
  configure_file("${header_in}" "${_confdir}/${header}" @ONLY)
  add_executable(${target} "${source}")
  target_include_directories(${target} PRIVATE "${_confdir}")
  if(${sanitize})
    target_compile_options(${target} PRIVATE ${SM2TOOLS_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${SM2TOOLS_SANITIZE_FLAGS})
  else()
    sm2tools_fortify(${target})
  endif()
endmacro()

# sm2tools_add_common(<target> <file>...)
# Compiles the named sources of common/ into one program build, against that
# build's own OpenSSL headers: nothing of common/ is shared at run time.
# The programs include them as "common/<file>".
function(sm2tools_add_common target)
  foreach(file ${ARGN})
    target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/common/${file}")
  endforeach()
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
endfunction()

# The shared libcrypto and libssl of OPENSSL_ROOT_DIR. libssl is linked
# though nothing is called from it: keep it in the dependencies.
function(sm2tools_link_shared_openssl target)
  target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
  target_link_libraries(${target} PRIVATE sm2tools_openssl_shared)
endfunction()

# Sets <out> to the header lines for an SM2 identifier: a #define of <name>
# when one is given (the empty string included), else a comment; and the
# same as SM2TOOLS_BUILD_SM2_ID and its length, SM2TOOLS_BUILD_SM2_ID_LEN,
# which the shared argument code takes (nullptr and 0 when none is given).
function(sm2tools_sm2_id_define out name given id)
  if(given)
    sm2tools_c_string(id_c "${id}")
    set(${out} "#define ${name} \"${id_c}\"
#define SM2TOOLS_BUILD_SM2_ID ${name}
#define SM2TOOLS_BUILD_SM2_ID_LEN (sizeof(${name}) - 1)" PARENT_SCOPE)
  else()
    set(${out} "// ${name} unset: the library's default SM2 identifier applies.
#define SM2TOOLS_BUILD_SM2_ID nullptr
#define SM2TOOLS_BUILD_SM2_ID_LEN 0" PARENT_SCOPE)
  endif()
endfunction()

# sm2tools_missing_package(<package> <what needs it>)
# Notes a Debian package the configure needs and did not find; an empty
# <package> stands for one this build does not know the name of, and <what
# needs it> then names the file. The configure goes on, so that
# sm2tools_stop_if_packages_missing() names them all in one message instead
# of stopping at the first.
function(sm2tools_missing_package package why)
  if(package STREQUAL "")
    set_property(GLOBAL APPEND PROPERTY SM2TOOLS_MISSING_UNKNOWN "${why}")
    set_property(GLOBAL APPEND PROPERTY SM2TOOLS_MISSING_REASONS "  ${why}")
  else()
    set_property(GLOBAL APPEND PROPERTY SM2TOOLS_MISSING_PACKAGES "${package}")
    set_property(GLOBAL APPEND PROPERTY SM2TOOLS_MISSING_REASONS "  ${package}: ${why}")
  endif()
endfunction()

# Stops the configure, naming every package noted missing and what needs it.
# The lines that follow the first are indented so that CMake prints them as
# they are, the install command among them.
function(sm2tools_stop_if_packages_missing)
  get_property(packages GLOBAL PROPERTY SM2TOOLS_MISSING_PACKAGES)
  get_property(unknown GLOBAL PROPERTY SM2TOOLS_MISSING_UNKNOWN)
  if(NOT packages AND NOT unknown)
    return()
  endif()
  get_property(reasons GLOBAL PROPERTY SM2TOOLS_MISSING_REASONS)
  if(packages)
    list(REMOVE_DUPLICATES packages)
  endif()
  list(REMOVE_DUPLICATES reasons)
  string(REPLACE ";" " " names "${packages}")
  string(REPLACE ";" "\n" reasons "${reasons}")
  set(text "Missing packages; install them, or configure without what needs each:\n${reasons}")
  if(packages)
    string(APPEND text "\n    apt-get install --no-install-recommends ${names}")
  endif()
  message(FATAL_ERROR "${text}")
endfunction()
