# cmake -DDIR=<folder of locale tables> -DOUT=<source file> -P embed_locales.cmake
# Writes a C++ source holding every <code>.json of DIR byte for byte, for the native locale lookup.
file(GLOB _files "${DIR}/*.json")
list(SORT _files)
set(_arrays "")
set(_rows "")
foreach(_file ${_files})
  get_filename_component(_code "${_file}" NAME_WE)
  if(NOT _code MATCHES "^[a-z][a-z]$")
    message(FATAL_ERROR "unexpected locale table name: ${_file}")
  endif()
  file(READ "${_file}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
  string(APPEND _arrays "const unsigned char table_${_code}[] = {\n${_bytes}0x00};\n")
  string(APPEND _rows "    {\"${_code}\", table_${_code}, ${_size}},\n")
endforeach()
set(_text "// Generated from frontend/locales by src/core/embed_locales.cmake. Do not edit.
#include \"core/locale_tables.h\"

namespace voxlane::locale_tables {
namespace {
${_arrays}}  // namespace

std::span<const Entry> all() {
  static const Entry entries[] = {
${_rows}  };
  return entries;
}

}  // namespace voxlane::locale_tables
")
# Rewrite only on change, so an unchanged table set does not rebuild.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_text}")
