# LoongArch (Loongson): cmake -DCMAKE_TOOLCHAIN_FILE=<this file>.
# Needs g++-loongarch64-linux-gnu, the loong64 libssl-dev, zlib1g-dev,
# libzstd-dev and libgtest-dev, and qemu-user (see Sm2ToolsCross.cmake).
set(CMAKE_SYSTEM_PROCESSOR loongarch64)
set(SM2TOOLS_TARGET_TRIPLET loongarch64-linux-gnu)
set(SM2TOOLS_TARGET_DEB_ARCH loong64)
set(SM2TOOLS_TARGET_COMPILER_PACKAGE g++-loongarch64-linux-gnu)
set(SM2TOOLS_TARGET_EMULATOR qemu-loongarch64)
include("${CMAKE_CURRENT_LIST_DIR}/Sm2ToolsCross.cmake")
