# What the package installs beside the programs: bash completion and man
# pages, checked against the built qevtool. scripts/package.sh checks the
# package itself.
if(TARGET qevtool)
  add_test(NAME packaging.completion
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/completion_test.sh
                   $<TARGET_FILE:qevtool> ${PROJECT_SOURCE_DIR}/packaging/qevtool.bash-completion)
  add_test(NAME packaging.version
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/version_test.sh ${PROJECT_VERSION}
                   $<TARGET_FILE:qevtool> ${PROJECT_BINARY_DIR}/packaging/man/QEVpatch.1.gz
                   ${PROJECT_BINARY_DIR}/packaging/man/qevtool.1.gz)
endif()
