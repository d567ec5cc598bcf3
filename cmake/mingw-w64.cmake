# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the
# POSIX thread model, which std::thread and std::mutex need).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTAVLO_MINGW_PREFIX=<libraries> ...
# scripts/windows.sh builds the library prefix and passes it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVLO_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TAVLO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVLO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVLO_MINGW_HOST}-windres)
set(CMAKE_AR ${TAVLO_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TAVLO_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries come from the prefix (and the compiler's own sysroot), never from the Linux system.
set(TAVLO_MINGW_PREFIX "" CACHE PATH "MinGW library prefix built by scripts/windows.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVLO_MINGW_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${TAVLO_MINGW_HOST} ${TAVLO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 8 and later (Asio's and the credential store's calls); programs carry their C and C++
# runtimes, so the installer ships one file.
add_compile_definitions(_WIN32_WINNT=0x0602 WINVER=0x0602)
# printf-style formatting through MinGW's own C99 functions (%zu, %lld), checked as such.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 TAVLO_PRINTF_FORMAT=gnu_printf)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
