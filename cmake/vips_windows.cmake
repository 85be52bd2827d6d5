# libvips for Windows as the npm registry ships it (scripts/windows_deps.sh
# fetches and checks it): QUORVEL_VIPS_NPM_DIR holds win/ (the DLL, with
# GLib and every codec inside, and glibconfig.h) and dev/ (the headers and
# the sources of the C++ binding, which is built here).
set(_npm ${QUORVEL_VIPS_NPM_DIR})
set(QUORVEL_VIPS_DLL ${_npm}/win/lib/libvips-42.dll)
file(STRINGS ${_npm}/dev/include/vips/version.h _version REGEX "#define VIPS_VERSION \"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" VIPS_VERSION "${_version}")
message(STATUS "libvips for Windows: ${VIPS_VERSION} (${QUORVEL_VIPS_DLL})")

# VImage.cpp includes vips-operators.cpp itself.
add_library(quorvel_vips STATIC
  ${_npm}/dev/cplusplus/VConnection.cpp
  ${_npm}/dev/cplusplus/VError.cpp
  ${_npm}/dev/cplusplus/VImage.cpp
  ${_npm}/dev/cplusplus/VInterpolate.cpp
  ${_npm}/dev/cplusplus/VRegion.cpp)
target_include_directories(quorvel_vips SYSTEM PUBLIC
  ${_npm}/dev/include ${_npm}/dev/include/glib-2.0 ${_npm}/win/lib/glib-2.0/include)
# GNU ld links against the DLL itself: no import library needed.
target_link_libraries(quorvel_vips PUBLIC ${QUORVEL_VIPS_DLL})

# Puts libvips' DLL beside a program in the build folder, where Windows looks
# for it first.
function(quorvel_beside_vips target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUORVEL_VIPS_DLL} $<TARGET_FILE_DIR:${target}>)
endfunction()
