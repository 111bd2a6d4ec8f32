# The launcher's version: the project's VERSION, or LAUNCHER_VERSION_OVERRIDE
# for a build that must be older or newer than another of the same source
# (tests and benchmarks of the launcher's own update). It is the one version
# every program carries: the engine's LAUNCHER_VERSION and User-Agent
# (engine/manifest/build_config.h), the first log line, --version of the tools,
# the Windows version resource, and on Linux an ELF note (launcher_version_note)
# that korvane-manifest reads when it publishes a launcher.
#
# A version is one to four numbers from 0 to 65535 joined by dots, without
# leading zeros ("1.4.0"): the form of a manifest's launcher record, and
# what fits the four 16-bit parts of a Windows FILEVERSION.

set(LAUNCHER_VERSION_OVERRIDE "" CACHE STRING
    "A version to build instead of the project's (for tests and benchmarks); empty: the project's")
if(LAUNCHER_VERSION_OVERRIDE)
  set(LAUNCHER_VERSION "${LAUNCHER_VERSION_OVERRIDE}")
else()
  set(LAUNCHER_VERSION "${PROJECT_VERSION}")
endif()
if(NOT LAUNCHER_VERSION MATCHES "^(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*))?(\\.(0|[1-9][0-9]*))?(\\.(0|[1-9][0-9]*))?$")
  message(FATAL_ERROR "the launcher version \"${LAUNCHER_VERSION}\" is not one to four numbers joined by dots, "
                      "without leading zeros")
endif()
string(REPLACE "." ";" LAUNCHER_VERSION_PARTS "${LAUNCHER_VERSION}")
foreach(part IN LISTS LAUNCHER_VERSION_PARTS)
  string(LENGTH "${part}" digits)
  if(digits GREATER 5 OR part GREATER 65535)
    message(FATAL_ERROR "the launcher version \"${LAUNCHER_VERSION}\" has a part above 65535")
  endif()
endforeach()
# The four numbers of a Windows FILEVERSION, missing ones 0: "0,1,0,0".
set(LAUNCHER_VERSION_FOUR ${LAUNCHER_VERSION_PARTS})
list(LENGTH LAUNCHER_VERSION_FOUR count)
while(count LESS 4)
  list(APPEND LAUNCHER_VERSION_FOUR 0)
  math(EXPR count "${count} + 1")
endwhile()
string(REPLACE ";" "," LAUNCHER_VERSION_COMMAS "${LAUNCHER_VERSION_FOUR}")

# The platform name of this build, as a manifest's launcher records name it:
# the system and the processor in lower case, "windows-x86_64",
# "linux-x86_64".
string(TOLOWER "${CMAKE_SYSTEM_NAME}" platform_system)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" platform_processor)
if(platform_processor MATCHES "^(amd64|x64)$")
  set(platform_processor x86_64)
elseif(platform_processor MATCHES "^arm64$")
  set(platform_processor aarch64)
endif()
set(LAUNCHER_PLATFORM "${platform_system}-${platform_processor}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/linux/version_note.cpp.in
               ${CMAKE_BINARY_DIR}/generated/version_note.cpp @ONLY)

# launcher_version_note(<target>)
# Gives a Linux program the note that names its version (none on Windows,
# where the version resource says it).
function(launcher_version_note target)
  if(NOT WIN32)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/version_note.cpp)
  endif()
endfunction()
