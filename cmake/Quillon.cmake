# Precompiled headers (QUILLON_PCH): the standard and third-party headers
# most sources use, parsed once per build instead of once per source. Off by
# default, so an everyday build still finds a source that leaves out an
# include it uses; scripts/test.sh turns them on for its gcc build only.
set(quillon_pch_common
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view> <thread> <vector>
  <nlohmann/json.hpp>)

# quillon_pch_hosts(): the targets that compile each set once, for the
# libraries (quillon_pch_src) and the test programs (quillon_pch_test).
function(quillon_pch_hosts)
  if(NOT QUILLON_PCH)
    return()
  endif()
  set(empty "${PROJECT_BINARY_DIR}/pch_host.cpp")
  file(WRITE "${empty}" "// The precompiled headers' own source: nothing of its own.\n")
  add_library(quillon_pch_src OBJECT "${empty}")
  target_link_libraries(quillon_pch_src PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(quillon_pch_src PRIVATE ${quillon_pch_common})
  if(QUILLON_TESTS)
    add_library(quillon_pch_test OBJECT "${empty}")
    target_link_libraries(quillon_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    target_precompile_headers(quillon_pch_test PRIVATE ${quillon_pch_common} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endfunction()

# quillon_use_pch(<target> <host>): with QUILLON_PCH, the target's sources
# start from the host's precompiled headers.
function(quillon_use_pch target host)
  if(QUILLON_PCH AND TARGET ${host})
    target_precompile_headers(${target} REUSE_FROM ${host})
  endif()
endfunction()

# quillon_library(<target> <folder> [SUBDIRS ...] [DEPS ...])
# One library per source folder (static, or shared with QUILLON_SHARED_LIBS); every .cpp in the folder and in the
# SUBDIRS named (not other sub-folders) belongs to it, so adding a class needs
# no CMake edit. Includes are rooted at src/ ("core/JsonText.h"); which
# library may include which is checked by quillon_check_layers().
function(quillon_library target folder)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  foreach(sub ${ARG_SUBDIRS})
    file(GLOB sub_sources CONFIGURE_DEPENDS "${folder}/${sub}/*.cpp")
    list(APPEND sources ${sub_sources})
  endforeach()
  if(sources)
    add_library(${target} ${QUILLON_LIBRARY_KIND} ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    quillon_use_pch(${target} quillon_pch_src)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  quillon_layer(${target} ${folder})
endfunction()

# quillon_layer(<target> <folder>): the folder (with its sub-folders that no
# other library owns) whose headers and sources belong to the target.
function(quillon_layer target folder)
  set_property(GLOBAL APPEND PROPERTY QUILLON_LAYERS "${target}=${folder}")
endfunction()

# The libraries a target may use: itself and everything it links, transitively.
function(quillon_reachable target out)
  set(seen ${target})
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(linked ${t} LINK_LIBRARIES)
      if(linked)
        list(APPEND deps ${linked})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND deps ${iface})
    endif()
    foreach(d ${deps})
      if(NOT d IN_LIST seen)
        list(APPEND seen ${d})
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Every src/ library may include only its own headers and those of the
# libraries it links: with one include root the compiler no longer refuses
# an upward include, so the configure step does.
function(quillon_check_layers)
  get_property(layers GLOBAL PROPERTY QUILLON_LAYERS)
  set(folders "")
  foreach(entry ${layers})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 1 folder)
    list(APPEND folders ${folder})
  endforeach()
  set(errors "")
  foreach(entry ${layers})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 target)
    list(GET pair 1 folder)
    quillon_reachable(${target} allowed)
    file(GLOB_RECURSE files "${folder}/*.h" "${folder}/*.cpp")
    foreach(file ${files})
      quillon_owner("${file}" "${layers}" owner)
      if(NOT owner STREQUAL target)
        continue()
      endif()
      file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
      foreach(line ${includes})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" header "${line}")
        if(header MATCHES "(^|/)\\.\\./")
          file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${file}")
          list(APPEND errors "${rel} (${target}) includes \"${header}\": name it below src/")
          continue()
        endif()
        if(NOT EXISTS "${PROJECT_SOURCE_DIR}/src/${header}")
          continue()
        endif()
        quillon_owner("${PROJECT_SOURCE_DIR}/src/${header}" "${layers}" used)
        if(used AND NOT used IN_LIST allowed)
          file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${file}")
          list(APPEND errors "${rel} (${target}) includes \"${header}\" of ${used}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "Includes against the layer order:\n  ${text}")
  endif()
endfunction()

# The library whose folder holds `file` most closely.
function(quillon_owner file layers out)
  set(best "")
  set(best_len 0)
  foreach(entry ${layers})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 target)
    list(GET pair 1 folder)
    string(LENGTH "${folder}/" len)
    string(SUBSTRING "${file}" 0 ${len} head)
    if(head STREQUAL "${folder}/" AND len GREATER best_len)
      set(best ${target})
      set(best_len ${len})
    endif()
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

# quillon_tests(<folder> LIBS ...)
# Each <name>_test.cpp in the folder becomes its own test program, so one
# broken file never stops the others from building.
# QUILLON_TEST_FOLDERS (a list of test folders, empty for all) limits which
# are built, for a build that runs only some (the ThreadSanitizer run).
# SERIAL names programs whose cases run alone: they count what the gateway
# gets done while racing itself, which a suite of neighbours on every core
# would starve (its connection threads run at a lower priority).
function(quillon_tests folder)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS;SERIAL" ${ARGN})
  if(QUILLON_TEST_FOLDERS AND NOT folder IN_LIST QUILLON_TEST_FOLDERS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp")
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(exe "${folder}_${name}")
    string(REPLACE "/" "_" exe "${exe}")
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} quillon_testsupport GTest::gmock_main)
    quillon_use_pch(${exe} quillon_pch_test)
    # The data folder is the program's own folder, so each test program gets
    # one of its own (logs, config.json, databases), and the cases of one
    # program take turns rather than share it at the same time.
    set(program_dir "${CMAKE_CURRENT_BINARY_DIR}/programs/${exe}")
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${program_dir}")
    set(label ${folder})
    if(ARG_LABEL)
      set(label ${ARG_LABEL})
    endif()
    set(serial FALSE)
    if(exe IN_LIST ARG_SERIAL)
      set(serial TRUE)
    endif()
    gtest_discover_tests(${exe}
      WORKING_DIRECTORY "${program_dir}"
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label} TIMEOUT 180 RESOURCE_LOCK ${exe} RUN_SERIAL ${serial})
  endforeach()
endfunction()
