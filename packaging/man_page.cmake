# Writes a manual page with help2man from PROGRAM's --help and --version, adding the
# sections of the INCLUDES files, and a gzipped copy for installation:
#   cmake -DHELP2MAN=... -DGZIP=... -DPROGRAM=... -DNAME="what it does"
#         -DINCLUDES="a.h2m;b.h2m" [-DDROP="Heading:;..."] -DOUT=page.1 -P man_page.cmake
# DROP names subsections of the help that an include file gives in full as sections of
# their own: each is left out of the OPTIONS section.
set(arguments --no-info --no-discard-stderr "--name=${NAME}" --output=${OUT})
foreach(include IN LISTS INCLUDES)
  list(APPEND arguments --include=${include})
endforeach()
execute_process(COMMAND ${HELP2MAN} ${arguments} ${PROGRAM} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM}")
endif()

file(READ ${OUT} page)
foreach(heading IN LISTS DROP)
  string(FIND "${page}" ".SS \"${heading}\"\n" start)
  if(start EQUAL -1)
    continue()
  endif()
  # From the subsection's heading to the next heading.
  string(SUBSTRING "${page}" 0 ${start} before)
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${page}" ${start} -1 after)
  string(REGEX MATCH "\n\\.S[HS] " next "${after}")
  if(next)
    string(FIND "${after}" "${next}" at)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${after}" ${at} -1 after)
  else()
    set(after "")
  endif()
  set(page "${before}${after}")
endforeach()
file(WRITE ${OUT} "${page}")

execute_process(COMMAND ${GZIP} -9nc ${OUT} OUTPUT_FILE ${OUT}.gz RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
