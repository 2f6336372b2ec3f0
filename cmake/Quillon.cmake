# quillon_library(<target> <folder> [DEPS ...])
# One static library per source folder; every .cpp in the folder (not its
# sub-folders) belongs to it, so adding a class needs no CMake edit.
function(quillon_library target folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${folder}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${folder}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quillon_tests(<folder> LIBS ...)
# Each <name>_test.cpp in the folder becomes its own test program, so one
# broken file never stops the others from building.
# QUILLON_TEST_FOLDERS (a list of test folders, empty for all) limits which
# are built, for a build that runs only some (the ThreadSanitizer run).
function(quillon_tests folder)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS" ${ARGN})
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
    # The data folder is the program's own folder, so each test program gets
    # one of its own (logs, config.json, databases), and the cases of one
    # program take turns rather than share it at the same time.
    set(program_dir "${CMAKE_CURRENT_BINARY_DIR}/programs/${exe}")
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${program_dir}")
    set(label ${folder})
    if(ARG_LABEL)
      set(label ${ARG_LABEL})
    endif()
    gtest_discover_tests(${exe}
      WORKING_DIRECTORY "${program_dir}"
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label} TIMEOUT 180 RESOURCE_LOCK ${exe})
  endforeach()
endfunction()
