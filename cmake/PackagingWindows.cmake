# The Windows package: `cpack` in build/windows (scripts/package-windows.sh)
# makes QEVpatch-<version>-windows-x86_64.zip holding both programs, the
# README as text with Windows line ends, and the licence. The programs sit at
# the top of the zip's folder (install(TARGETS) puts them in
# CMAKE_INSTALL_BINDIR, "." here); no man pages or shell completion, which
# Windows has no place for.
set(qev_pack_dir ${PROJECT_BINARY_DIR}/packaging)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE)
foreach(doc README.md LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/${doc} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  get_filename_component(name ${doc} NAME_WE)
  file(WRITE ${qev_pack_dir}/${name}.txt "${text}")
  install(FILES ${qev_pack_dir}/${name}.txt DESTINATION .)
endforeach()

set(CPACK_PACKAGE_NAME QEVpatch)
set(CPACK_PACKAGE_VENDOR "QEV developers")
set(CPACK_PACKAGE_CONTACT "${QEV_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "apply, create and inspect QEV binary patches")
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
include(CPack)
