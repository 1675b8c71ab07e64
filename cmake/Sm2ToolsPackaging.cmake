# Debian packages, one per program: `cpack -G DEB` in the build directory.
# Each carries its copyright, the changelog made from CHANGELOG.md and
# stripped binaries; certcheck's also its lintian override. No debug symbol
# packages: the default build is Release, which has no debug information.
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VENDOR "sm2tools")
set(CPACK_PACKAGE_CONTACT "${SM2TOOLS_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${SM2TOOLS_PROGRAMS})
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_STRIP_FILES ON)
# Dependencies from the binaries themselves: libssl3 for the two programs
# that link the shared libcrypto, none of it for the static certcheck.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build's packages are for its target (cmake/toolchain-*.cmake), not
# for the architecture of the machine that builds them.
if(CMAKE_CROSSCOMPILING)
  if(NOT SM2TOOLS_TARGET_DEB_ARCH)
    message(FATAL_ERROR "A cross build's packages need SM2TOOLS_TARGET_DEB_ARCH, the target's Debian "
      "architecture (see cmake/toolchain-*.cmake)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${SM2TOOLS_TARGET_DEB_ARCH}")
endif()
set(CPACK_DEBIAN_CERTCHECK_PACKAGE_NAME "sm2tools-certcheck")
set(CPACK_DEBIAN_SIGVERIFY_PACKAGE_NAME "sm2tools-sigverify")
set(CPACK_DEBIAN_ECKEYGEN_PACKAGE_NAME "sm2tools-eckeygen")
# First line: the synopsis; the rest: the extended description.
set(CPACK_DEBIAN_CERTCHECK_DESCRIPTION "check a certificate's SM2-with-SM3 signature under an issuer key
certcheck reads a PEM server certificate and the issuer's PEM public key,
both at paths fixed when it is built, and verifies the certificate's SM2
signature over SM3 with OpenSSL's libcrypto, which it links statically.
It prints the signature value, the re-encoded to-be-signed part and the
issuer key as hexadecimal dumps before the verdict, so that a failing
check can be followed byte by byte.")
set(CPACK_DEBIAN_SIGVERIFY_DESCRIPTION "check a detached SM3 signature under a PEM public key
sigverify reads a PEM public key, a file of signature bytes and a file of
signed bytes, all at paths fixed when it is built, and verifies the
signature over the data with SM3 using OpenSSL's libcrypto. It prints the
key type and whether the signature verifies.")
set(CPACK_DEBIAN_ECKEYGEN_DESCRIPTION "make a NIST P-256 key pair as two PEM files
eckeygen generates a key pair on the NIST P-256 curve with OpenSSL's
libcrypto and writes the private key (SEC 1, readable by its owner only)
and the public key (SubjectPublicKeyInfo) as PEM files in the working
directory. A failed run leaves an earlier pair as it was.")
# A fixed time stamp for every archive member (see Sm2ToolsRelease).
configure_file("${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake.in"
  "${PROJECT_BINARY_DIR}/packaging/cpack-options.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/packaging/cpack-options.cmake")
include(CPack)

# The changelog, compressed as Debian's tools do: best, and no name or time
# in the gzip header.
set(sm2tools_changelog_gz "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${sm2tools_changelog_gz}"
  COMMAND gzip -9 -n -c "${SM2TOOLS_DEBIAN_CHANGELOG}" > "${sm2tools_changelog_gz}"
  DEPENDS "${SM2TOOLS_DEBIAN_CHANGELOG}"
  VERBATIM)
add_custom_target(changelog ALL DEPENDS "${sm2tools_changelog_gz}")

# Docs for the programs this build makes only.
foreach(program IN LISTS SM2TOOLS_PROGRAMS)
  string(TOUPPER "${program}" upper)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${sm2tools_changelog_gz}"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}"
    COMPONENT ${program})
endforeach()
# Only the Debian package needs it: cpack installs the component by name,
# which takes it in; a plain `cmake --install` leaves it out.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/sm2tools-certcheck.lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME sm2tools-certcheck
  COMPONENT certcheck EXCLUDE_FROM_ALL)
