# Cross-builds for 64-bit ARM Linux with Debian's cross compiler; the tests run under qemu-user.
# Libraries for the target (the C and C++ runtimes, GoogleTest) come from Debian's arm64
# packages (multiarch), and the programs run with their loader: qemu's -L with the cross
# toolchain's own libraries would mix two builds of the C library, which hangs threads.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
