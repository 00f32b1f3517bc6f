# Cross-compiling korvelctl and korvel-sim for 64-bit Windows with Debian's mingw-w64, in its
# posix threads flavour (std::thread and std::mutex need it). Used by tools/build-windows and
# tools/build-qt-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(korvel_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${korvel_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${korvel_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${korvel_mingw}-windres)

# Each program is one file a technician can copy: the C++ runtime, libgcc and winpthreads go
# into the .exe instead of DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The header-only libraries of the build (Asio, CLI11, nlohmann/json) are the same for
# Windows, but they live in the host's /usr/include beside glibc's headers, which must never
# reach the cross compiler. A prefix of links to just those libraries, searched after the
# mingw-w64 prefix, lets the usual find_path and find_package calls find them.
set(korvel_header_prefix ${CMAKE_BINARY_DIR}/mingw-header-only)
foreach(entry include/asio.hpp include/asio include/CLI include/nlohmann
              share/cmake/CLI11 share/cmake/nlohmann_json)
    if(EXISTS /usr/${entry} AND NOT EXISTS ${korvel_header_prefix}/${entry})
        get_filename_component(parent ${korvel_header_prefix}/${entry} DIRECTORY)
        file(MAKE_DIRECTORY ${parent})
        file(CREATE_LINK /usr/${entry} ${korvel_header_prefix}/${entry} SYMBOLIC)
    endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${korvel_mingw} ${korvel_header_prefix})
# The static Qt for Windows (tools/build-qt-windows), when the window is built as well.
if(KORVEL_QT_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH ${KORVEL_QT_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVEL_QT_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
