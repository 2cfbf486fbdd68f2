# Runs the command-line tool under umockdev-run and compares its exit status, standard
# output and standard error with the expected ones, byte for byte.
#   UMOCKDEV_RUN, CLI    the two programs
#   CLI_ARGS             the tool's arguments, separated by spaces
#   DEVICE, IOCTL        optional: a .umockdev file, and DEVNODE=FILE.ioctl
#   EXPECTED_OUT/_ERR    files holding the expected standard output and error
#   EXPECTED_EXIT        the expected exit status
set(command ${UMOCKDEV_RUN})
if(DEVICE)
  list(APPEND command -d ${DEVICE})
endif()
if(IOCTL)
  list(APPEND command -i ${IOCTL})
endif()
separate_arguments(args UNIX_COMMAND "${CLI_ARGS}")
list(APPEND command -- ${CLI} ${args})

execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
file(READ ${EXPECTED_OUT} expected_out)
file(READ ${EXPECTED_ERR} expected_err)

set(problems "")
if(NOT status STREQUAL EXPECTED_EXIT)
  string(APPEND problems "exit status ${status}, expected ${EXPECTED_EXIT}\n")
endif()
if(NOT out STREQUAL expected_out)
  string(APPEND problems "standard output:\n${out}\nexpected:\n${expected_out}\n")
endif()
if(NOT err STREQUAL expected_err)
  string(APPEND problems "standard error:\n${err}\nexpected:\n${expected_err}\n")
endif()
if(problems)
  list(JOIN command " " shown)
  message(FATAL_ERROR "${shown}\n${problems}")
endif()
