# Hardening and reproducibility flags for every build, the test builds
# included: what Debian's dpkg-buildflags gives for hardening=+all, and no
# trace of the source or build directory in the objects.
#
# The compiler and linker flags go in front of CMAKE_<LANG>_FLAGS and
# CMAKE_*_LINKER_FLAGS (the user's CFLAGS, CXXFLAGS and LDFLAGS), so that
# anything the user gives comes later on the command line and wins.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(sm2tools_hardening_compile_flags "")
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "SM2TOOLS_CXX_HAS${flag}" have_flag)
  check_cxx_compiler_flag(${flag} ${have_flag})
  if(${have_flag})
    string(APPEND sm2tools_hardening_compile_flags " ${flag}")
  else()
    message(STATUS "The compiler does not take ${flag}: built without it")
  endif()
endforeach()

# The build directory goes second: when it lies inside the source tree,
# the later, longer match is the one that applies.
check_cxx_compiler_flag(-ffile-prefix-map=/a=b SM2TOOLS_CXX_HAS_FILE_PREFIX_MAP)
if(SM2TOOLS_CXX_HAS_FILE_PREFIX_MAP)
  string(APPEND sm2tools_hardening_compile_flags
    " -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
endif()

foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS "${sm2tools_hardening_compile_flags} ${CMAKE_${lang}_FLAGS}")
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS "-Wl,-z,relro -Wl,-z,now ${CMAKE_${kind}_LINKER_FLAGS}")
endforeach()

# PIE for the executables; -DCMAKE_POSITION_INDEPENDENT_CODE=OFF turns it off.
if(NOT DEFINED CMAKE_POSITION_INDEPENDENT_CODE)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
check_pie_supported(LANGUAGES C CXX)

# _FORTIFY_SOURCE needs optimisation (glibc warns without it), so a Debug
# build goes without; the sanitizer variants go without too, as ASan
# replaces the same functions. A definition comes before the compile flags,
# so a -U_FORTIFY_SOURCE (then, say, -D_FORTIFY_SOURCE=3) in CXXFLAGS wins.
function(sm2tools_fortify target)
  target_compile_definitions(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endfunction()
