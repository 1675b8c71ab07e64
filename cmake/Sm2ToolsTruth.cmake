# cmake -DVALUE=<value> -P Sm2ToolsTruth.cmake prints "true" or "false" on
# standard error: how this CMake's if() reads an option set to <value>. The
# scripts ask it rather than list the false spellings themselves, whose
# rules (letter case, numbers, the -NOTFOUND suffix) are CMake's own: with
# 3.25, "ignore" and "0" are false but "notfound" and "0.0" are true.
if(VALUE)
  message("true")
else()
  message("false")
endif()
