# Qt 5 and libvips' C++ binding, found once for every target. The engine
# links `quorvel_vips`, whichever way libvips was found.
find_package(Qt5 5.14 REQUIRED COMPONENTS Core Gui Widgets)
find_package(Threads REQUIRED)

if(WIN32 AND QUORVEL_VIPS_NPM_DIR)
  include(vips_windows)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
  add_library(quorvel_vips INTERFACE)
  target_link_libraries(quorvel_vips INTERFACE PkgConfig::VIPS)
endif()

# libvips before 8.15 reduces horizontally in scalar C: there the engine
# brings its own vectorised Lanczos 3 passes (engine/lanczos3.cpp), written
# with Highway, the SIMD library libvips itself uses from 8.15 on.
if(VIPS_VERSION VERSION_LESS 8.15)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HWY REQUIRED IMPORTED_TARGET libhwy)
  set(QUORVEL_OWN_LANCZOS3 ON)
else()
  set(QUORVEL_OWN_LANCZOS3 OFF)
endif()
