# corvane_embed_bytes(OUT NAMESPACE NAME FILE [NAME FILE]...) — writes OUT, a
# C++ source that defines, for each pair, a function NAME() in NAMESPACE
# returning the bytes of FILE as std::span<const unsigned char>. The
# configure step re-runs when one of the files changes.
function(corvane_embed_bytes out namespace)
  set(body "// Generated from the files named below; do not edit.\n#include <span>\n\nnamespace ${namespace} {\nnamespace {\n")
  set(accessors "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
    file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${file})
    string(APPEND body "// ${shown}\nconst unsigned char k_${name}[] = {\n    ${bytes}\n};\n")
    string(APPEND accessors "std::span<const unsigned char> ${name}() { return k_${name}; }\n")
  endwhile()
  string(APPEND body "}  // namespace\n\n${accessors}\n}  // namespace ${namespace}\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${body}" @ONLY)
endfunction()
