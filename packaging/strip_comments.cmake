# Run by cpack on the staged files before it packs them: removes from the programs the
# sections that stripping leaves and nothing reads (.comment and .note, the compilers'
# version strings), as Debian's own packaging does.
# The staged tree is in a folder per component, or per group of them.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*"
                   "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND objcopy --remove-section=.comment --remove-section=.note ${program}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objcopy failed on ${program}")
  endif()
endforeach()
