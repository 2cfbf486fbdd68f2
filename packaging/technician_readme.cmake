# Writes the README the packages ship: the project's README without its sections that
# are only for the source tree (building it, the developers' documents), whose commands
# and links mean nothing beside an installed package.
#   cmake -DREADME=README.md "-DDROP=Heading;..." -DOUT=README.md -P technician_readme.cmake
# DROP names level-2 headings ("## Heading"); each section goes up to the next one. A
# heading the README no longer has is an error, so that a renamed section is not shipped
# by mistake.
file(READ ${README} text)
foreach(heading IN LISTS DROP)
  string(FIND "${text}" "\n## ${heading}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${README} has no section \"## ${heading}\"")
  endif()
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${text}" 0 ${start} before)
  string(SUBSTRING "${text}" ${start} -1 section)
  # The next level-2 heading, past this one's own line.
  string(FIND "${section}" "\n## " next)
  if(next EQUAL -1)
    set(after "")
  else()
    math(EXPR next "${next} + 1")
    string(SUBSTRING "${section}" ${next} -1 after)
  endif()
  set(text "${before}${after}")
endforeach()
string(REGEX REPLACE "\n+$" "\n" text "${text}")
file(WRITE ${OUT} "${text}")
