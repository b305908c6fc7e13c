# Compiles every example of one public header: the comment blocks that begin with "Example:"
# (statements, compiled inside a function that has an open `dev`) or "Example (file scope):"
# (whole definitions). Run as: cmake -DHEADER=... -DINCLUDE_DIR=... -DCC=... -DOUT=... -P
file(READ ${HEADER} text)
# Semicolons would split the list of blocks: they travel as a marker until written out.
string(REPLACE ";" "<semicolon>" text "${text}")
get_filename_component(name ${HEADER} NAME_WE)
file(MAKE_DIRECTORY ${OUT})
string(REGEX MATCHALL "\\* Example( \\(file scope\\))?:\n([^*]|\\*[^/])*\\*/" blocks "${text}")
list(LENGTH blocks count)
if(count EQUAL 0)
  message(FATAL_ERROR "${HEADER}: no example found")
endif()
set(i 0)
foreach(block IN LISTS blocks)
  string(FIND "${block}" "(file scope)" file_scope)
  # The "Example:" line goes (REGEX REPLACE would apply a "^" again after each cut).
  string(FIND "${block}" "\n" eol)
  math(EXPR eol "${eol} + 1")
  string(SUBSTRING "${block}" ${eol} -1 body)
  string(REGEX REPLACE "\n? *\\*/$" "" body "${body}")
  string(REGEX REPLACE "(^|\n) \\*  ?" "\\1" body "${body}")
  string(REPLACE "<semicolon>" ";" body "${body}")
  set(src "${OUT}/${name}_example_${i}.c")
  if(file_scope EQUAL -1)
    file(WRITE ${src} "#include <stdio.h>\n#include \"ravik/ravik.h\"\n"
                      "void example(ravik_dev_t *dev);\nvoid example(ravik_dev_t *dev) {\n"
                      "(void)dev;\n{\n${body}\n}\n}\n")
  else()
    file(WRITE ${src} "#include <stdio.h>\n#include \"ravik/ravik.h\"\n${body}\n")
  endif()
  execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Werror -Wno-unused-variable
                          -Wno-unused-function -fsyntax-only -I${INCLUDE_DIR} ${src}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "example ${i} of ${HEADER} does not compile:\n${out}")
  endif()
  math(EXPR i "${i} + 1")
endforeach()
message(STATUS "${HEADER}: ${count} examples compile")
