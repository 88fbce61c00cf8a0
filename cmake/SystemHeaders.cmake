# Cross toolchains look for headers in their own sysroot only; the
# header-only libraries qevtool uses come from the system through a folder
# that holds them alone (never /usr/include itself, which would bring the
# host's C library headers with it).
#
# qev_system_headers(DIR): makes DIR with links to CLI11, nlohmann-json and
# xxhash.h, failing when one is missing.
function(qev_system_headers dir)
  file(MAKE_DIRECTORY ${dir})
  foreach(header CLI nlohmann xxhash.h)
    if(NOT EXISTS /usr/include/${header})
      message(FATAL_ERROR "/usr/include/${header} is missing (scripts/deps.sh installs it)")
    endif()
    file(CREATE_LINK /usr/include/${header} ${dir}/${header} SYMBOLIC)
  endforeach()
endfunction()
