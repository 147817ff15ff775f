# Script mode: writes OUT_DIR/SYMBOL.{hpp,cpp} holding the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT_DIR}/${SYMBOL}.hpp
  "#pragma once\n#include <array>\nnamespace vellomire::embedded {\n"
  "extern const std::array<unsigned char, ${size}> ${SYMBOL};\n}\n")
file(WRITE ${OUT_DIR}/${SYMBOL}.cpp
  "#include \"embedded/${SYMBOL}.hpp\"\nnamespace vellomire::embedded {\n"
  "const std::array<unsigned char, ${size}> ${SYMBOL} = {${bytes}};\n}\n")
