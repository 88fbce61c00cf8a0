# Cross-builds 64-bit Windows programs with Debian's mingw-w64 (the posix
# threading variant, which std::thread and std::mutex need). The programs are
# linked statically, so they need nothing beyond the DLLs Windows itself
# ships. Used by the `windows` preset; its tests run under wine
# (cmake/Windows.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QEV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QEV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QEV_MINGW}-windres)

# Headers and libraries from the mingw sysroot only: /usr/include holds
# glibc's headers, which must never reach a Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${QEV_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
