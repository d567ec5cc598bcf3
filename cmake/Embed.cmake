# Writes the bytes of IN as a C++ array into OUT, reachable as the std::string_view NAME
# (default kPanelPage) in namespace tavlo.
if(NOT NAME)
  set(NAME kPanelPage)
endif()
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR bytes "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "#include <cstddef>\n#include <string_view>\nnamespace tavlo {\nstatic const unsigned char kBytes[] = {${body}0};\nextern const std::string_view ${NAME}{reinterpret_cast<const char*>(kBytes), ${bytes}};\n}\n")
