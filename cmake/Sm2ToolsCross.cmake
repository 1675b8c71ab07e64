# Shared part of the toolchain files: a cross build with Debian's cross
# compiler for SM2TOOLS_TARGET_TRIPLET, against the target's libraries as
# multiarch installs them (/usr/include/<triplet>, /usr/lib/<triplet>), and
# the target's programs run by qemu-user's emulator, called by name.
#
# The emulator reads the target's loader and libraries from / (-L /): in a
# multiarch system they sit beside the host's under their own triplet.
# A missing compiler or emulator stops the configure: the build would
# otherwise fall back to the host's.
foreach(tool gcc g++)
  string(MAKE_C_IDENTIFIER "SM2TOOLS_CROSS_${tool}" var)
  find_program(${var} NAMES ${SM2TOOLS_TARGET_TRIPLET}-${tool})
  if(NOT ${var})
    message(FATAL_ERROR "${SM2TOOLS_TARGET_TRIPLET}-${tool} not found: install the cross compiler "
      "(${SM2TOOLS_TARGET_COMPILER_PACKAGE})")
  endif()
endforeach()
find_program(SM2TOOLS_CROSS_QEMU NAMES ${SM2TOOLS_TARGET_EMULATOR})
if(NOT SM2TOOLS_CROSS_QEMU)
  message(FATAL_ERROR "${SM2TOOLS_TARGET_EMULATOR} not found: install qemu-user (--no-install-recommends: "
    "its qemu-user-binfmt would register the emulator with the kernel)")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER "${SM2TOOLS_CROSS_gcc}")
set(CMAKE_CXX_COMPILER "${SM2TOOLS_CROSS_g__}")
set(CMAKE_LIBRARY_ARCHITECTURE ${SM2TOOLS_TARGET_TRIPLET})
set(CMAKE_CROSSCOMPILING_EMULATOR ${SM2TOOLS_TARGET_EMULATOR} -L /)
# pkg-config (FindOpenSSL asks it first) must answer for the target.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${SM2TOOLS_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
