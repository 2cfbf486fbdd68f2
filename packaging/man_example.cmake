# Writes the EXAMPLES section of zelmor-tptool-cli(1) as an include file for help2man: a
# session on the simulated bench, run here so that the page shows what the tool prints.
#   cmake -DCLI=zelmor-tptool-cli -DHEX=sample.hex -DSHOWN_HEX=/installed/sample.hex
#         -DOUT=example.h2m -P man_example.cmake
# SHOWN_HEX is the path the page shows for the sample firmware HEX.

# A session on the simulated bench records nothing. Were a step ever to record, it would
# land beside the output, in the build tree, never in the history of whoever builds.
cmake_path(ABSOLUTE_PATH OUT OUTPUT_VARIABLE out_file)
cmake_path(GET out_file PARENT_PATH out_folder)
set(ENV{XDG_DATA_HOME} ${out_folder}/example-data)

# Runs the tool on the simulated bench; OUTPUT gets what it prints on standard output,
# or the last COUNT lines of it.
function(run output count)
  execute_process(COMMAND ${CLI} ${ARGN} OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the example session failed: ${CLI} ${ARGN}")
  endif()
  string(REGEX REPLACE "\n+$" "" text "${text}")
  if(count)
    string(REPLACE "\n" ";" lines "${text}")
    list(LENGTH lines total)
    math(EXPR first "${total} - ${count}")
    list(SUBLIST lines ${first} ${count} lines)
    list(JOIN lines "\n" text)
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

# Text for the page: a backslash is \e, a minus \-, a line cannot start with a dot, and
# tabs become four spaces so the indentation does not depend on the tab stops.
function(roff output text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "\t" "    " text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

run(list_output 0 --simulate --virtual-time list)
# The upgrade records nothing: the build must not write into the history of whoever
# builds.
run(upgrade_output 3 --simulate --virtual-time --no-history --yes upgrade 2 ${HEX})
run(check_output 1 hex-check ${HEX})

set(session "")
foreach(step IN ITEMS
    "zelmor-tptool-cli --simulate --virtual-time list|list_output"
    "zelmor-tptool-cli --simulate --virtual-time --yes upgrade 2 ${SHOWN_HEX} | tail -n 3|upgrade_output"
    "zelmor-tptool-cli hex-check ${SHOWN_HEX} | tail -n 1|check_output")
  string(REGEX MATCH "^(.*)\\|([a-z_]+)$" _ "${step}")
  roff(command "$ ${CMAKE_MATCH_1}")
  roff(text "${${CMAKE_MATCH_2}}")
  string(APPEND session "${command}\n${text}\n")
endforeach()

file(WRITE ${OUT} "[EXAMPLES]
A session on the simulated bench, where every wait passes at once: the devices it lists,
the end of an upgrade of the controller behind the bridge with the sample firmware, and
the range the sample firmware fills.
.PP
.RS 4
.nf
${session}.fi
.RE
")
