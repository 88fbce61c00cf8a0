# The Windows build (the `windows` preset, cross-built with mingw-w64): the
# header-only libraries qevtool uses, GoogleTest built from Debian's sources
# for this target, and wine to run the tests.

# The programs go to the top of the package's folder, beside the README.
set(CMAKE_INSTALL_BINDIR .)

include(${CMAKE_CURRENT_LIST_DIR}/SystemHeaders.cmake)
set(QEV_SYSTEM_HEADERS ${PROJECT_BINARY_DIR}/system-headers)
qev_system_headers(${QEV_SYSTEM_HEADERS})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${QEV_SYSTEM_HEADERS})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${QEV_SYSTEM_HEADERS})

# xxHash compiled in: the Debian package ships its whole source as the header.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/xxhash/xxhash.cpp CONTENT
     "#define XXH_STATIC_LINKING_ONLY\n#define XXH_IMPLEMENTATION\n#include <xxhash.h>\n")
add_library(qev_xxhash STATIC ${PROJECT_BINARY_DIR}/xxhash/xxhash.cpp)
target_include_directories(qev_xxhash SYSTEM PUBLIC ${QEV_SYSTEM_HEADERS})

# GoogleTest from Debian's sources (package googletest), built with the rest;
# it names its targets GTest::gtest and GTest::gtest_main itself.
if(BUILD_TESTING)
  set(QEV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  if(NOT EXISTS ${QEV_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${QEV_GOOGLETEST_SOURCE} is missing (scripts/deps.sh installs googletest)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QEV_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# CTest, and GoogleTest's discovery while building, run the programs under
# wine, in a prefix of the build's own so that nothing in $HOME is needed.
find_program(QEV_WINE wine)
if(QEV_WINE)
  set(QEV_WINEPREFIX ${PROJECT_BINARY_DIR}/wine CACHE PATH "The wine prefix the tests run in")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/wine_run.sh ${QEV_WINEPREFIX})
elseif(BUILD_TESTING)
  message(FATAL_ERROR "the tests need wine (scripts/deps.sh installs it), or configure with -DBUILD_TESTING=OFF")
endif()
