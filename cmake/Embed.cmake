# Files compiled into the program as byte arrays.
#
# Included from CMakeLists.txt, this file defines
#
#   launcher_embed(<target> SYMBOL <name> INPUTS <files...> [TEXT])
#
# which compiles the files into <target> as one byte array. The build runs
# the same file as a script to write the array's source, whenever an input
# or this file changes:
#
#   cmake -DOUTPUT=out.cpp -DSYMBOL=name -DNAMESPACE=launcher::embedded
#         "-DINPUTS=a;b" [-DTEXT=ON] -P Embed.cmake
#
# The inputs are concatenated in order. The array is `unsigned char
# SYMBOL[]` with `SYMBOL_size`, in NAMESPACE; with TEXT the data ends with a
# zero byte that the size does not count. The output is rewritten only when
# its content changes, so an unchanged input recompiles nothing.
#
# (One file for both roles: a module and a script whose names differ only in
# letter case cannot both live on a case-insensitive file system.)

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(hex "")
  foreach(input IN LISTS INPUTS)
    file(READ "${input}" part HEX)
    string(APPEND hex "${part}")
  endforeach()
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(TEXT)
    string(APPEND hex "00")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from ${INPUTS} by Embed.cmake; do not edit.\n"
    "#include <cstddef>\n"
    "namespace ${NAMESPACE} {\n"
    "extern const unsigned char ${SYMBOL}[];\n"
    "extern const std::size_t ${SYMBOL}_size;\n"
    "const unsigned char ${SYMBOL}[] = {\n${bytes}\n};\n"
    "const std::size_t ${SYMBOL}_size = ${size};\n"
    "}\n")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

function(launcher_embed target)
  cmake_parse_arguments(ARG "TEXT" "SYMBOL" "INPUTS" ${ARGN})
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_SYMBOL}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${output}" "-DSYMBOL=${ARG_SYMBOL}"
            "-DNAMESPACE=launcher::embedded" "-DINPUTS=${ARG_INPUTS}" "-DTEXT=${ARG_TEXT}"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS ${ARG_INPUTS} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Embedding ${ARG_SYMBOL}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
