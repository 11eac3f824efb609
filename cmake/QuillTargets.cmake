# Test code (every test program and tests/support) is compiled with -Og in every build: it is
# glue around the libraries, which take the build type's flags (-O2 in the release build), and at
# -O2 its instantiations of GoogleTest, JSON and the fixtures cost more than twice the compile
# time. GCC's -Og leaves some values it can't prove set in places -O2 sees through, so its
# may-be-uninitialized guesses about library templates (std::stop_source) are not kept. Test code
# carries no debug information: nothing reads it (a failing test names its file and line itself, a
# backtrace its functions from the symbols), and its line tables cost 5 to 10 % of a test batch's
# time.
set(QUILL_TEST_CODE_FLAGS -Og -g0 -Wno-maybe-uninitialized)

# Unity batches: every target's sources in as few batches as this allows, of equal size. A batch
# compiles the heavy headers' templates and inline code once for all its files, so one batch of
# 21 files costs about two thirds of three of 8; the cap bounds what a changed file compiles
# again (and the compiler's memory). Files of one target must then not define the same name in
# their anonymous namespaces.
set(QUILL_UNITY_BATCH_MAX 32 CACHE STRING "Most source files in one unity batch")

# Two precompiled headers for the whole tree, each compiled once: the libraries' (the build type's
# flags, position-independent for the shared desktop half) and the test programs' (-Og, with
# GoogleTest, for position-independent executables). Every target had its own, each costing as
# much as a small library. GCC takes a precompiled header only where the flags it checks (-fpic
# against -fpie, the macros it was made with) match, and says so under -Winvalid-pch, so the
# donors are made with exactly the macros every user has (fmt's, spdlog's, -pthread's).
set(QUILL_PCH_HEADERS
  <string> <string_view> <vector> <memory> <optional> <expected> <functional> <chrono>
  <mutex> <map> <nlohmann/json.hpp> <spdlog/spdlog.h>)
set(QUILL_TEST_PCH_HEADERS ${QUILL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# quill_precompile_headers(<target>...): the target takes the precompiled header that fits it,
# chosen by quill_finish_targets() once every folder is added (when test code is known). Test
# programs that link the test support take the test programs' without asking.
function(quill_precompile_headers)
  foreach(t IN LISTS ARGN)
    set_property(TARGET ${t} PROPERTY QUILL_PCH ON)
  endforeach()
endfunction()

# The two donors: empty libraries that only compile their precompiled header, built when a user
# needs it.
function(quill_make_pch_donors)
  set(src ${CMAKE_BINARY_DIR}/pch/donor.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// Compiles the precompiled header its target gives to the others.\n")
  endif()
  set(deps nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
  add_library(quill_pch STATIC EXCLUDE_FROM_ALL ${src})
  target_link_libraries(quill_pch PRIVATE ${deps})
  target_precompile_headers(quill_pch PRIVATE ${QUILL_PCH_HEADERS})
  add_library(quill_test_pch STATIC EXCLUDE_FROM_ALL ${src})
  set_target_properties(quill_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(quill_test_pch PRIVATE -fPIE ${QUILL_TEST_CODE_FLAGS})
  target_link_libraries(quill_test_pch PRIVATE ${deps} GTest::gmock GTest::gtest)
  target_precompile_headers(quill_test_pch PRIVATE ${QUILL_TEST_PCH_HEADERS})
  set_target_properties(quill_pch quill_test_pch PROPERTIES UNITY_BUILD OFF)
endfunction()

# Every test finds the build through QUILL_TEST_BINARY_DIR (one variable: gtest_discover_tests
# keeps only the first entry of a list); test programs also get QUILL_TEST_SOURCE_DIR,
# QUILL_TEST_BINARY_DIR and QUILL_DEPS_DIR as compile definitions through quill_test_support.
set(QUILL_TEST_ENVIRONMENT "QUILL_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")

# quill_subsystem(<name> LABELS <label> DEPS <target>... [TEST_DEPS <target>...] [EXCLUDE <regex>...])
#
# Builds src/<name>/ as the static library quill_<name> from every .cpp below the folder
# except *_test.cpp, and, when there are *_test.cpp files, one test program quill_<name>_tests
# whose tests ctest runs under the given labels. Sources under a folder named "fake" or
# "linux" are left to the caller (the platform folder chooses between them).
function(quill_subsystem name)
  cmake_parse_arguments(Q "" "" "LABELS;DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
    set(skip FALSE)
    foreach(ex IN LISTS Q_EXCLUDE)
      if(rel MATCHES "${ex}")
        set(skip TRUE)
      endif()
    endforeach()
    if(rel MATCHES "(^|/)(fake|linux)/")
      set(skip TRUE)
    endif()
    if(skip)
      continue()
    endif()
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(NOT lib_sources)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/placeholder.cpp "// This folder has headers only so far.\n")
    set(lib_sources ${CMAKE_CURRENT_BINARY_DIR}/placeholder.cpp)
  endif()
  add_library(quill_${name} STATIC ${lib_sources})
  target_include_directories(quill_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(quill_${name} PUBLIC ${Q_DEPS})
  quill_precompile_headers(quill_${name})

  if(test_sources)
    add_executable(quill_${name}_tests ${test_sources})
    target_link_libraries(quill_${name}_tests PRIVATE quill_${name} ${Q_TEST_DEPS}
                          quill_test_support GTest::gmock quill_test_main)
    if(NOT Q_LABELS)
      set(Q_LABELS ${name})
    endif()
    # gtest_discover_tests flattens property lists, so a test program carries one label; tests
    # that need more (e2e) register themselves with gtest_add_tests and set_tests_properties.
    list(LENGTH Q_LABELS label_count)
    if(label_count GREATER 1)
      message(FATAL_ERROR "quill_subsystem(${name}): one label per test program")
    endif()
    gtest_discover_tests(quill_${name}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${Q_LABELS}" ENVIRONMENT "${QUILL_TEST_ENVIRONMENT}")
  endif()
endfunction()

# quill_e2e_tests(<name> LABEL <label> SOURCES <file>... DEPS <target>... [DEPENDS <target>...])
#
# One test program quill_<name>_e2e_tests for tests that drive a real display. Its tests are
# listed from the sources (gtest_add_tests), so both the subsystem's label and "e2e" stick to
# every one; DEPENDS names programs the tests start.
function(quill_e2e_tests name)
  cmake_parse_arguments(Q "" "LABEL" "SOURCES;DEPS;DEPENDS" ${ARGN})
  if(NOT Q_SOURCES)
    return()
  endif()
  add_executable(quill_${name}_e2e_tests ${Q_SOURCES})
  target_link_libraries(quill_${name}_e2e_tests PRIVATE ${Q_DEPS} quill_test_support GTest::gmock
                        quill_test_main)
  if(Q_DEPENDS)
    add_dependencies(quill_${name}_e2e_tests ${Q_DEPENDS})
  endif()
  quill_source_tests(quill_${name}_e2e_tests SOURCES ${Q_SOURCES} LABELS ${Q_LABEL} e2e)
endfunction()

# quill_source_tests(<target> SOURCES <file>... LABELS <label>... [RESOURCE_LOCK <name>]
#                    [NO_ENVIRONMENT])
#
# Registers the tests these sources of <target> define, listed from the sources (gtest_add_tests)
# so that every label sticks to every one, with a time-out of 120 s. Tests of a private desktop
# share a program per folder where their libraries agree: each ctest test runs in a process of
# its own all the same, and a program's compile shares its headers' instantiations, which in a
# small test program cost more than its own code.
function(quill_source_tests target)
  cmake_parse_arguments(Q "NO_ENVIRONMENT" "RESOURCE_LOCK" "SOURCES;LABELS" ${ARGN})
  gtest_add_tests(TARGET ${target} SOURCES ${Q_SOURCES} TEST_LIST tests)
  set_tests_properties(${tests} PROPERTIES LABELS "${Q_LABELS}" TIMEOUT 120)
  if(NOT Q_NO_ENVIRONMENT)
    set_tests_properties(${tests} PROPERTIES ENVIRONMENT "${QUILL_TEST_ENVIRONMENT}")
  endif()
  if(Q_RESOURCE_LOCK)
    set_tests_properties(${tests} PROPERTIES RESOURCE_LOCK ${Q_RESOURCE_LOCK})
  endif()
  get_property(targets GLOBAL PROPERTY QUILL_SOURCE_LISTED_TARGETS)
  if(NOT target IN_LIST targets)
    set_property(GLOBAL APPEND PROPERTY QUILL_SOURCE_LISTED_TARGETS ${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUILL_SOURCE_LISTED_${target} ${tests})
endfunction()

# Listing tests from their sources misses one whose TEST line is wrapped: for every program whose
# tests were listed so, lint.registered.<program> asks the program for its tests and fails on any
# that ctest doesn't run. Called once every folder has registered its tests.
function(quill_check_source_listed_tests)
  get_property(targets GLOBAL PROPERTY QUILL_SOURCE_LISTED_TARGETS)
  foreach(target IN LISTS targets)
    get_property(tests GLOBAL PROPERTY QUILL_SOURCE_LISTED_${target})
    list(JOIN tests "\n" lines)
    set(file ${CMAKE_BINARY_DIR}/registered-tests/${target}.txt)
    file(WRITE ${file} "${lines}\n")
    add_test(NAME lint.registered.${target}
             COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check-registered-tests
                     $<TARGET_FILE:${target}> ${file})
    set_tests_properties(lint.registered.${target} PROPERTIES LABELS "lint" TIMEOUT 120)
  endforeach()
endfunction()

# quill_linux_e2e_tests(LABEL <label>... SOURCES <file>... DEPS <target>... [DEPENDS <target>...]
#                       [RESOURCE_LOCK <name>] [INCLUDES <folder>...])
#
# End-to-end tests on the Linux native families, from any folder, go into one program,
# quill_linux_e2e_tests (tests/e2e), made once every folder has added its own: its link line is
# the union of their DEPS, it depends on every DEPENDS, and each folder's tests keep their labels
# (the subsystem's, and a kind such as "wayland"), "e2e" and lock. The tests of one such program share the instantiations of GoogleTest, the
# JSON library and the test desktop's helpers, which in a program of a few tests cost more than
# the tests themselves; each ctest test runs in a process, and so on a desktop, of its own.
# Tests that link the fake native families, or another page set, keep a program of their own.
# XLIB: the sources include Xlib, whose macros (None, Bool, Status) would break the sources
# batched after them, so they come last.
function(quill_linux_e2e_tests)
  cmake_parse_arguments(Q "XLIB" "RESOURCE_LOCK" "LABEL;SOURCES;DEPS;DEPENDS;INCLUDES" ${ARGN})
  if(NOT Q_SOURCES)
    return()
  endif()
  set(sources "")
  foreach(src IN LISTS Q_SOURCES)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    list(APPEND sources ${src})
  endforeach()
  if(Q_XLIB)
    set_property(GLOBAL APPEND PROPERTY QUILL_LINUX_E2E_XLIB_SOURCES ${sources})
  else()
    set_property(GLOBAL APPEND PROPERTY QUILL_LINUX_E2E_SOURCES ${sources})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUILL_LINUX_E2E_DEPS ${Q_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUILL_LINUX_E2E_DEPENDS ${Q_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY QUILL_LINUX_E2E_INCLUDES ${Q_INCLUDES})
  get_property(groups GLOBAL PROPERTY QUILL_LINUX_E2E_GROUPS)
  list(LENGTH groups group)
  set_property(GLOBAL APPEND PROPERTY QUILL_LINUX_E2E_GROUPS ${group})
  set_property(GLOBAL PROPERTY QUILL_LINUX_E2E_${group}_SOURCES ${sources})
  set_property(GLOBAL PROPERTY QUILL_LINUX_E2E_${group}_LABEL "${Q_LABEL}")
  set_property(GLOBAL PROPERTY QUILL_LINUX_E2E_${group}_LOCK "${Q_RESOURCE_LOCK}")
endfunction()

function(quill_make_linux_e2e_program)
  get_property(sources GLOBAL PROPERTY QUILL_LINUX_E2E_SOURCES)
  get_property(xlib_sources GLOBAL PROPERTY QUILL_LINUX_E2E_XLIB_SOURCES)
  list(APPEND sources ${xlib_sources})
  if(NOT sources)
    return()
  endif()
  get_property(deps GLOBAL PROPERTY QUILL_LINUX_E2E_DEPS)
  get_property(depends GLOBAL PROPERTY QUILL_LINUX_E2E_DEPENDS)
  get_property(includes GLOBAL PROPERTY QUILL_LINUX_E2E_INCLUDES)
  add_executable(quill_linux_e2e_tests ${sources})
  target_link_libraries(quill_linux_e2e_tests PRIVATE ${deps} quill_test_support GTest::gmock
                        quill_test_main)
  if(includes)
    list(REMOVE_DUPLICATES includes)
    target_include_directories(quill_linux_e2e_tests SYSTEM PRIVATE ${includes})
  endif()
  if(depends)
    list(REMOVE_DUPLICATES depends)
    add_dependencies(quill_linux_e2e_tests ${depends})
  endif()
  get_property(groups GLOBAL PROPERTY QUILL_LINUX_E2E_GROUPS)
  foreach(group IN LISTS groups)
    get_property(group_sources GLOBAL PROPERTY QUILL_LINUX_E2E_${group}_SOURCES)
    get_property(label GLOBAL PROPERTY QUILL_LINUX_E2E_${group}_LABEL)
    get_property(lock GLOBAL PROPERTY QUILL_LINUX_E2E_${group}_LOCK)
    if(lock)
      quill_source_tests(quill_linux_e2e_tests SOURCES ${group_sources} LABELS ${label} e2e
                         RESOURCE_LOCK ${lock})
    else()
      quill_source_tests(quill_linux_e2e_tests SOURCES ${group_sources} LABELS ${label} e2e)
    endif()
  endforeach()
endfunction()

# Every target under `dir`, its subfolders' included.
function(quill_targets_below dir out)
  set(all "")
  set(dirs ${dir})
  while(dirs)
    list(POP_FRONT dirs d)
    get_property(here DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${here})
    get_property(subdirs DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Splits a unity target's sources into ceil(n / QUILL_UNITY_BATCH_MAX) batches of equal size
# (CMake fills batches of one fixed size in order, which left a last batch of one file).
function(quill_balance_unity t)
  get_target_property(unity ${t} UNITY_BUILD)
  if(NOT unity)
    return()
  endif()
  get_target_property(sources ${t} SOURCES)
  set(n 0)
  foreach(s IN LISTS sources)
    if(s MATCHES "^\\$<" OR NOT s MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    get_source_file_property(skip ${s} TARGET_DIRECTORY ${t} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT skip)
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  if(n LESS 2)
    return()
  endif()
  math(EXPR batches "(${n} + ${QUILL_UNITY_BATCH_MAX} - 1) / ${QUILL_UNITY_BATCH_MAX}")
  math(EXPR size "(${n} + ${batches} - 1) / ${batches}")
  set_target_properties(${t} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

# Called once from the root CMakeLists.txt after every folder is added, so the targets a folder
# adds later are covered: test code gets its flags, the targets that take a precompiled header
# get the one that fits them (the libraries' or the test programs'; a test program that links
# the test support takes it without asking), and unity targets their batches.
function(quill_finish_targets)
  quill_make_pch_donors()
  quill_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY" OR t MATCHES "^quill_(test_)?pch$")
      continue()
    endif()
    get_target_property(src_dir ${t} SOURCE_DIR)
    set(test_code FALSE)
    if(t MATCHES "_tests$" OR src_dir MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
      set(test_code TRUE)
      target_compile_options(${t} PRIVATE ${QUILL_TEST_CODE_FLAGS})
    endif()

    get_target_property(pch ${t} QUILL_PCH)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(test_code AND type STREQUAL "EXECUTABLE" AND "quill_test_support" IN_LIST links)
      set(pch ON)
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(pch AND NOT own AND NOT reused)
      if(test_code AND type STREQUAL "EXECUTABLE")
        target_precompile_headers(${t} REUSE_FROM quill_test_pch)
      elseif(NOT test_code AND type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
        target_precompile_headers(${t} REUSE_FROM quill_pch)
      endif()
    endif()

    quill_balance_unity(${t})
  endforeach()
endfunction()

# quill_src_folder(<target> <out var>): the folder of src/ that defines the target, or empty.
function(quill_src_folder target out)
  get_target_property(imported ${target} IMPORTED)
  get_target_property(dir ${target} SOURCE_DIR)
  set(folder "")
  if(NOT imported AND dir MATCHES "^${PROJECT_SOURCE_DIR}/src/([^/]+)")
    set(folder ${CMAKE_MATCH_1})
  endif()
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

# quill_linked_targets(<target> <out var> <property>...): the targets those properties of
# <target> name (its link lists, its dependencies), $<LINK_ONLY:...> taken off, aliases resolved.
function(quill_linked_targets target out)
  set(found "")
  foreach(property IN LISTS ARGN)
    get_target_property(linked ${target} ${property})
    if(NOT linked)
      continue()
    endif()
    foreach(l IN LISTS linked)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(NOT TARGET "${l}")
        continue()
      endif()
      get_target_property(aliased ${l} ALIASED_TARGET)
      if(aliased)
        set(l ${aliased})
      endif()
      list(APPEND found ${l})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Writes <build>/layers/test_sources.txt, the sources under src/ that are built only into test
# code, one path from src/ a line: scripts/check-layers leaves them (and the headers only they
# include) out, whatever their names. Beside it <build>/layers/links.txt, a line for each target
# defined under src/: its name, its folder, "program" or "test", and the targets under src/ it
# links, for the check's links. The programs are the executables made in src/ that are not
# test programs (*_tests); a source is built into a program when a target the programs link or
# load (directly or through other targets; `quill` opens its desktop half, a shared library it
# depends on) compiles it. Every other target's sources under src/
# (test programs, the fakes only tests link, a library loaded by tests) are test code. Called
# once from the root CMakeLists.txt after every folder is added.
function(quill_write_test_sources)
  set(targets "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${here})
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()

  # The programs, then everything they link.
  set(todo "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(src_dir ${t} SOURCE_DIR)
    if(type STREQUAL "EXECUTABLE" AND NOT t MATCHES "_tests$"
       AND src_dir MATCHES "^${PROJECT_SOURCE_DIR}/src(/|$)")
      list(APPEND todo ${t})
    endif()
  endforeach()
  set(program_targets "")
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST program_targets)
      continue()
    endif()
    list(APPEND program_targets ${t})
    quill_linked_targets(${t} linked LINK_LIBRARIES INTERFACE_LINK_LIBRARIES
                         MANUALLY_ADDED_DEPENDENCIES)
    list(APPEND todo ${linked})
  endwhile()

  # Sources under src/, each of a program's target or of another.
  set(program_sources "")
  set(other_sources "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(src_dir ${t} SOURCE_DIR)
    if(NOT sources)
      continue()
    endif()
    foreach(s IN LISTS sources)
      if(s MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${src_dir} NORMALIZE OUTPUT_VARIABLE path)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${path})
      if(rel MATCHES "^\\.\\./")
        continue()
      endif()
      if(t IN_LIST program_targets)
        list(APPEND program_sources ${rel})
      else()
        list(APPEND other_sources ${rel})
      endif()
    endforeach()
  endforeach()
  # What each target under src/ links, with its folder and side.
  set(link_lines "")
  foreach(t IN LISTS targets)
    quill_src_folder(${t} folder)
    if(NOT folder)
      continue()
    endif()
    set(kind test)
    if(t IN_LIST program_targets)
      set(kind program)
    endif()
    quill_linked_targets(${t} linked LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    set(linked_targets "")
    foreach(l IN LISTS linked)
      quill_src_folder(${l} linked_folder)
      if(linked_folder)
        list(APPEND linked_targets ${l})
      endif()
    endforeach()
    list(JOIN linked_targets " " linked_text)
    string(STRIP "${t} ${folder} ${kind} ${linked_text}" line)
    list(APPEND link_lines "${line}")
  endforeach()
  list(JOIN link_lines "\n" links_text)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layers/links.txt CONTENT "${links_text}\n" @ONLY)

  list(REMOVE_DUPLICATES other_sources)
  if(program_sources)
    list(REMOVE_ITEM other_sources ${program_sources})
  endif()
  list(SORT other_sources)
  list(JOIN other_sources "\n" text)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layers/test_sources.txt CONTENT "${text}\n" @ONLY)
endfunction()
