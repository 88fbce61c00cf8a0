# Turns a man page source into the installed page: the version in its .TH
# line becomes the project's, and the page is compressed as Debian wants
# (gzip -9n: best compression, no name or time stamp, so builds repeat).
#   cmake -DSOURCE=page.1 -DOUTPUT=dir/page.1 -DVERSION=1.2.3 -DGZIP=gzip -P man_page.cmake
# writes OUTPUT and OUTPUT.gz.
file(READ "${SOURCE}" text)
# .TH NAME SECTION "date" "program version" "manual"
string(REGEX REPLACE "(^|\n)(\\.TH [^ ]+ [0-9]+ \"[^\"]*\" \"[^ \"]+) [^\"]*\"" "\\1\\2 ${VERSION}\"" out "${text}")
if(out STREQUAL text AND NOT text MATCHES "\n?\\.TH [^\n]* ${VERSION}\"")
  message(FATAL_ERROR "${SOURCE}: no .TH line of the form .TH NAME 1 \"date\" \"program version\" \"manual\"")
endif()
file(WRITE "${OUTPUT}" "${out}")
execute_process(COMMAND "${GZIP}" -9n -c "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
