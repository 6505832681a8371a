# Cross-compiling the Windows agent on Debian with mingw-w64 (the POSIX
# threads flavour: std::thread and std::mutex need it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORV_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ORV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ORV_MINGW_TRIPLET}-gcc-ar-posix)
set(CMAKE_RANLIB ${ORV_MINGW_TRIPLET}-gcc-ranlib-posix)

# Libraries come from the cross-built prefix (scripts/build-windows-deps) and
# mingw's own sysroot, never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORV_MINGW_TRIPLET})
if(DEFINED ENV{ORV_WINDOWS_DEPS})
  list(PREPEND CMAKE_FIND_ROOT_PATH $ENV{ORV_WINDOWS_DEPS})
  set(ORV_WINDOWS_DEPS $ENV{ORV_WINDOWS_DEPS} CACHE PATH "Cross-built Windows libraries")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine.
find_program(ORV_WINE wine)
if(ORV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_WINE})
endif()

# pkg-config sees only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "$ENV{ORV_WINDOWS_DEPS}/lib/pkgconfig:$ENV{ORV_WINDOWS_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
