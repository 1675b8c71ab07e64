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

# The shared libcrypto and libssl of OPENSSL_ROOT_DIR. libssl is linked
# though nothing is called from it: keep it in the dependencies.
function(sm2tools_link_shared_openssl target)
  target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
  target_link_libraries(${target} PRIVATE sm2tools_openssl_shared)
endfunction()

# Sets <out> to the header line for an SM2 identifier: a #define of <name>
# when one is given (the empty string included), else a comment.
function(sm2tools_sm2_id_define out name given id)
  if(given)
    sm2tools_c_string(id_c "${id}")
    set(${out} "#define ${name} \"${id_c}\"" PARENT_SCOPE)
  else()
    set(${out} "// ${name} unset: the library's default SM2 identifier applies." PARENT_SCOPE)
  endif()
endfunction()
