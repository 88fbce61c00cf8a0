# What the project ships beside the programs, checked against them: the
# README's commands, bash completion and man pages. scripts/package.sh checks
# the package itself.
# Linux only: these check the Linux programs' packaging and shell completion.
if(WIN32)
  return()
endif()
if(TARGET qevtool)
  add_test(NAME readme.commands
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/readme_test.sh ${PROJECT_SOURCE_DIR}
                   $<TARGET_FILE:QEVpatch> $<TARGET_FILE:qevtool>)
  add_test(NAME packaging.completion
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/completion_test.sh
                   $<TARGET_FILE:qevtool> ${PROJECT_SOURCE_DIR}/packaging/qevtool.bash-completion)
  add_test(NAME packaging.version
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/version_test.sh ${PROJECT_VERSION}
                   $<TARGET_FILE:qevtool> ${PROJECT_BINARY_DIR}/packaging/man/QEVpatch.1.gz
                   ${PROJECT_BINARY_DIR}/packaging/man/qevtool.1.gz)
endif()
