# Part of the macOS compile check's toolchain (cmake/macos-check.cmake), read at the end of
# project(), after CMake's own Darwin rules: a static library or a program is only its output
# file touched, so a build compiles every translation unit and links nothing.
set(_vantry_touch "<CMAKE_COMMAND> -E touch <TARGET>")
set(CMAKE_CXX_ARCHIVE_CREATE "${_vantry_touch}")
set(CMAKE_CXX_ARCHIVE_APPEND "${_vantry_touch}")
set(CMAKE_CXX_ARCHIVE_FINISH "${_vantry_touch}")
set(CMAKE_CXX_CREATE_STATIC_LIBRARY "${_vantry_touch}")
set(CMAKE_CXX_LINK_EXECUTABLE "${_vantry_touch}")
# Debian's header folders, which pkg-config and the libraries' CMake files name, stay off the
# compile lines: macOS's headers stand for Linux's, and the vendor links for the libraries'.
list(APPEND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES /usr/include /usr/include/x86_64-linux-gnu)
