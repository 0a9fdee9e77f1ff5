# Writes the page's files into OUTPUT as the C++ definitions that
# web/page_files.h declares: SOURCE_DIR/index.html as kIndexHtml and every
# SOURCE_DIR/*.js, by file name, in kScripts. Run as
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P embed.cmake

# Sets `out` to the bytes of `file` as a C++ array named `symbol`, and
# `size` to their number.
function(bytes_of file symbol out size)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR count "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes
                       "${bytes}")
  set(${out} "constexpr unsigned char ${symbol}[] = {\n${bytes}0};\n" PARENT_SCOPE)
  set(${size} ${count} PARENT_SCOPE)
endfunction()

file(GLOB scripts RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.js")
list(SORT scripts)
bytes_of("${SOURCE_DIR}/index.html" kIndexBytes arrays index_size)
set(table "")
set(n 0)
foreach(name IN LISTS scripts)
  bytes_of("${SOURCE_DIR}/${name}" kScript${n} array size)
  string(APPEND arrays "${array}")
  string(APPEND table "    {\"${name}\", View(kScript${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp"
     "// Generated from the files of ${SOURCE_DIR} by embed.cmake; do not edit.\n"
     "#include \"web/page_files.h\"\n\n"
     "namespace tessaly::web {\nnamespace {\n\n"
     "${arrays}\n"
     "std::string_view View(const unsigned char* bytes, size_t size) {\n"
     "  return {reinterpret_cast<const char*>(bytes), size};\n}\n\n"
     "const PageFile kScriptTable[] = {\n${table}};\n\n"
     "}  // namespace\n\n"
     "const std::string_view kIndexHtml = View(kIndexBytes, ${index_size});\n"
     "const std::span<const PageFile> kScripts(kScriptTable);\n\n"
     "}  // namespace tessaly::web\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
