# Writes the bytes of INPUT into OUTPUT as a C++ definition of
# tessaly::web::${SYMBOL}, a std::string_view. Run as
#   cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes
                     "${bytes}")
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT} by embed.cmake; do not edit.\n"
     "#include \"web/index_html.h\"\n\n"
     "namespace tessaly::web {\nnamespace {\n"
     "constexpr unsigned char kBytes[] = {\n${bytes}0};\n"
     "}  // namespace\n\n"
     "const std::string_view ${SYMBOL}(reinterpret_cast<const char*>(kBytes), ${size});\n\n"
     "}  // namespace tessaly::web\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
