# Windows only: QEVpatch.exe under wine prints, byte for byte, what the Linux
# QEVpatch prints for every case of its command-line, header and record
# tables. Needs the Linux release tree (QEV_LINUX_BUILD); skipped without it.
if(NOT WIN32 OR NOT TARGET e2e_tests OR NOT QEV_WINE)
  return()
endif()
set(QEV_LINUX_BUILD ${PROJECT_SOURCE_DIR}/build/release CACHE PATH
    "The Linux build whose QEVpatch the Windows one is compared with")
add_test(NAME windows.same_output_as_linux
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/same_output_test.sh
                 ${QEV_LINUX_BUILD}/tests/e2e_tests ${PROJECT_SOURCE_DIR}/cmake/wine_run.sh
                 ${QEV_WINEPREFIX} $<TARGET_FILE:e2e_tests>)
set_tests_properties(windows.same_output_as_linux PROPERTIES SKIP_RETURN_CODE 77)
