# Linux arm64 (Raspberry Pi 3/4/5 and other 64-bit ARM boxes running Debian 12 or Raspberry Pi OS),
# cross-built on amd64 with Debian's multiarch cross toolchain: crossbuild-essential-arm64 and the
# :arm64 -dev packages, which scripts/cross_arm64.sh installs. The few -dev packages that cannot
# be installed beside their amd64 twins are unpacked into TAVLO_CROSS_OVERLAY instead.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(TAVLO_CROSS_OVERLAY "/var/cache/varnitel-tavlo-cross/arm64/root" CACHE PATH
    "Unpacked arm64 -dev packages that multiarch cannot install")
list(APPEND CMAKE_PREFIX_PATH ${TAVLO_CROSS_OVERLAY}/usr)
set(ENV{PKG_CONFIG_LIBDIR}
    "${TAVLO_CROSS_OVERLAY}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The program runs from /opt/varnitel-tavlo with the system's libraries: no build paths in it.
set(CMAKE_SKIP_RPATH ON)
