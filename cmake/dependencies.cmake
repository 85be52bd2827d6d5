# Qt 5 and libvips' C++ binding, found once for every target.
find_package(Qt5 5.14 REQUIRED COMPONENTS Core Gui Widgets)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
