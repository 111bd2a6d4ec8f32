# launcher_embed(<target> SYMBOL <name> INPUTS <files...> [TEXT])
# Compiles the files into <target> as one byte array (see embed.cmake).
function(launcher_embed target)
  cmake_parse_arguments(ARG "TEXT" "SYMBOL" "INPUTS" ${ARGN})
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_SYMBOL}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${output}" "-DSYMBOL=${ARG_SYMBOL}"
            "-DNAMESPACE=launcher::embedded" "-DINPUTS=${ARG_INPUTS}" "-DTEXT=${ARG_TEXT}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
    DEPENDS ${ARG_INPUTS} "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
    COMMENT "Embedding ${ARG_SYMBOL}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
