# Sourced by demo.sh and test.sh once the packages are in: sets cmake_args
# for the OpenSSL installations the build uses, from OPENSSL_ROOT_DIR and
# CERTCHECK_OPENSSL_ROOT_DIR in the environment (empty: the distribution's),
# and with_certcheck. certcheck needs a 3.x; where its OpenSSL is older it is
# left out, and a notice says how to build it.
cmake_args=""
if [ -n "${OPENSSL_ROOT_DIR:-}" ]; then
    cmake_args="$cmake_args -DOPENSSL_ROOT_DIR=$OPENSSL_ROOT_DIR"
fi
certcheck_headers=/usr/include
if [ -n "${CERTCHECK_OPENSSL_ROOT_DIR:-}" ]; then
    cmake_args="$cmake_args -DCERTCHECK_OPENSSL_ROOT_DIR=$CERTCHECK_OPENSSL_ROOT_DIR"
    certcheck_headers=$CERTCHECK_OPENSSL_ROOT_DIR/include
fi
certcheck_major=$(sed -n 's/^# *define  *OPENSSL_VERSION_MAJOR  *\([0-9][0-9]*\).*/\1/p' \
    "$certcheck_headers/openssl/opensslv.h" 2>/dev/null | head -n 1)
if [ -n "$certcheck_major" ] && [ "$certcheck_major" -ge 3 ]; then
    with_certcheck=1
    cmake_args="$cmake_args -DSM2TOOLS_BUILD_CERTCHECK=ON"
else
    with_certcheck=0
    cmake_args="$cmake_args -DSM2TOOLS_BUILD_CERTCHECK=OFF"
    echo "certcheck left out: it needs OpenSSL 3.x, and the OpenSSL in $certcheck_headers is older."
    echo "To build it too, give a 3.x installation: CERTCHECK_OPENSSL_ROOT_DIR=/usr/local $0"
fi
# The test variants and checks, where the environment switches them.
for option in SM2TOOLS_SANITIZER_TESTS SM2TOOLS_VALGRIND_TESTS SM2TOOLS_RELEASE_TESTS; do
    eval "value=\${$option:-}"
    if [ -n "$value" ]; then
        cmake_args="$cmake_args -D$option=$value"
    fi
done
