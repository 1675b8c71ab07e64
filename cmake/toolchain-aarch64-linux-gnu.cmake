# 64-bit Arm (Kunpeng, Phytium): cmake -DCMAKE_TOOLCHAIN_FILE=<this file>.
# Needs crossbuild-essential-arm64, the arm64 libssl-dev, zlib1g-dev,
# libzstd-dev and libgtest-dev, and qemu-user (see Sm2ToolsCross.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SM2TOOLS_TARGET_TRIPLET aarch64-linux-gnu)
set(SM2TOOLS_TARGET_DEB_ARCH arm64)
set(SM2TOOLS_TARGET_COMPILER_PACKAGE crossbuild-essential-arm64)
set(SM2TOOLS_TARGET_EMULATOR qemu-aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/Sm2ToolsCross.cmake")
