# What `cmake --install` puts in place and how CPack packs it. `cpack -G DEB`
# (in a build directory; scripts/package.sh does it and runs lintian) makes
# one Debian package of both programs; plain `cpack` makes a tarball of the
# same files.

set(QEV_MAINTAINER "QEV developers <qev-developers@example.org>" CACHE STRING
    "The package maintainer, \"Name <address>\"")

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/PackagingWindows.cmake)
  return()
endif()
set(qev_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/qevpatch)
set(qev_pack_dir ${PROJECT_BINARY_DIR}/packaging)
find_program(QEV_GZIP gzip REQUIRED)

# Man pages carry the project's version and are installed compressed;
# `qevpatch` (for the lowercase habit) is a link to QEVpatch, and so is its page.
set(qev_man_pages QEVpatch.1)
if(QEV_BUILD_TOOLS)
  list(APPEND qev_man_pages qevtool.1)
endif()
set(qev_generated)
foreach(page IN LISTS qev_man_pages)
  set(out ${qev_pack_dir}/man/${page})
  add_custom_command(
    OUTPUT ${out} ${out}.gz
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/docs/man/${page} -DOUTPUT=${out}
            -DVERSION=${PROJECT_VERSION} -DGZIP=${QEV_GZIP} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Man page ${page}")
  list(APPEND qev_generated ${out}.gz)
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
file(MAKE_DIRECTORY ${qev_pack_dir}/links)
file(CREATE_LINK QEVpatch ${qev_pack_dir}/links/qevpatch SYMBOLIC)
file(CREATE_LINK QEVpatch.1.gz ${qev_pack_dir}/links/qevpatch.1.gz SYMBOLIC)
install(PROGRAMS ${qev_pack_dir}/links/qevpatch DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${qev_pack_dir}/links/qevpatch.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(QEV_BUILD_TOOLS)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/qevtool.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME qevtool)
endif()

# The copyright file is the licence with a line naming what it covers; the
# changelog carries the project's version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE qev_license)
file(CONFIGURE OUTPUT ${qev_pack_dir}/copyright
     CONTENT "qevpatch: QEVpatch and qevtool, released under the MIT licence:\n\n${qev_license}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${qev_pack_dir}/changelog @ONLY)
add_custom_command(
  OUTPUT ${qev_pack_dir}/changelog.gz
  COMMAND ${QEV_GZIP} -9n -c ${qev_pack_dir}/changelog > ${qev_pack_dir}/changelog.gz
  DEPENDS ${qev_pack_dir}/changelog)
list(APPEND qev_generated ${qev_pack_dir}/changelog.gz)
install(FILES ${qev_pack_dir}/copyright ${qev_pack_dir}/changelog.gz DESTINATION ${qev_doc_dir})
add_custom_target(qev_package_files ALL DEPENDS ${qev_generated})

set(CPACK_PACKAGE_NAME qevpatch)
set(CPACK_PACKAGE_VENDOR "QEV developers")
set(CPACK_PACKAGE_CONTACT "${QEV_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "apply, create and inspect QEV binary patches")
# Debian shows the lines as they are: keep each under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION [[
QEVpatch applies a QEV patch to a file in place: a 56-byte header with a
description, then records that each write up to 255 literal bytes or one
byte repeated, at an offset in the file.
.
qevtool creates the smallest patch between two files, shows what a patch
holds, tells whether a file is already patched, and applies patches to a
copy of a file, checking every patch before it writes anything.]])
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/drop_comments.cmake)
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})

# Debian: qevpatch_<version>_<arch>.deb, installed under /usr.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QEV_MAINTAINER}")
find_program(QEV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QEV_DPKG_SHLIBDEPS)
  # The exact library versions the built programs need, as dpkg finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  if(QEV_BUILD_TOOLS)
    # qevtool hashes fingerprints with xxHash.
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libxxhash0")
  endif()
endif()
include(CPack)
