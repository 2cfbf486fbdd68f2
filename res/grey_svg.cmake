# Derives the greyed toolbar strip from the normal one: every #rrggbb colour becomes a
# light grey of the same brightness, the look of a disabled button.
# cmake -DIN=toolbar.svg -DOUT=toolbar_disabled.svg -P grey_svg.cmake
file(READ "${IN}" content)
string(REGEX MATCHALL "#[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]"
       colours "${content}")
list(REMOVE_DUPLICATES colours)
foreach(colour IN LISTS colours)
  string(SUBSTRING "${colour}" 1 2 r)
  string(SUBSTRING "${colour}" 3 2 g)
  string(SUBSTRING "${colour}" 5 2 b)
  math(EXPR luma "(0x${r} * 299 + 0x${g} * 587 + 0x${b} * 114) / 1000")
  math(EXPR grey "112 + ${luma} * 128 / 255" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${grey}" 2 -1 grey)
  string(LENGTH "${grey}" length)
  if(length EQUAL 1)
    set(grey "0${grey}")
  endif()
  string(REPLACE "${colour}" "#${grey}${grey}${grey}" content "${content}")
endforeach()
file(WRITE "${OUT}" "${content}")
