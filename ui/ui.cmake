# The interface's build: its sources are copied into the build tree beside the npm packages of
# the dependency cache (UI_NODE_MODULES, written by scripts/setup-deps), then Vite builds them
# into ${QUILL_UI_DIST}. quill_ui_build() adds the rule; its output is ${QUILL_UI_STAMP}. Vite
# strips the types without reading them; the type check is a test of its own (ui_types), as it
# decides nothing about what is built and took four fifths of the step.
set(QUILL_UI_SOURCE_DIR ${PROJECT_SOURCE_DIR}/ui)
set(QUILL_UI_WORK_DIR ${CMAKE_BINARY_DIR}/ui-src)
set(QUILL_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(QUILL_UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)

find_program(NODE_EXECUTABLE node REQUIRED)
# The packages installed for this tree's own lock file: the cache holds one folder per lock, and
# another tree's lock may be the one the set-up script last wrote down, whose packages (another
# bundler, say) would build this tree's interface differently. A new lock has the build
# configured again, so that it takes that lock's folder or says to install it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILL_UI_SOURCE_DIR}/package-lock.json)
file(SHA256 ${QUILL_UI_SOURCE_DIR}/package-lock.json quill_ui_lock_hash)
string(SUBSTRING ${quill_ui_lock_hash} 0 16 quill_ui_lock_hash)
set(UI_NODE_MODULES ${QUILL_DEPS_DIR}/ui-npm-${quill_ui_lock_hash}/node_modules)
if(NOT EXISTS ${QUILL_DEPS_DIR}/ui-npm-${quill_ui_lock_hash}/.ok)
  message(FATAL_ERROR "No npm packages for ui/package-lock.json in "
          "${QUILL_DEPS_DIR}/ui-npm-${quill_ui_lock_hash}: run scripts/setup-deps first")
endif()

function(quill_ui_build)
  file(MAKE_DIRECTORY ${QUILL_UI_WORK_DIR})
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS
       ${QUILL_UI_SOURCE_DIR}/src/* ${QUILL_UI_SOURCE_DIR}/public/* ${QUILL_UI_SOURCE_DIR}/e2e/*
       ${QUILL_UI_SOURCE_DIR}/budget/* ${QUILL_UI_SOURCE_DIR}/bench/*)
  set(ui_files index.html package.json package-lock.json tsconfig.json vite.config.ts
      vitest.config.ts vitest.e2e.config.ts)
  set(ui_file_paths "")
  foreach(f IN LISTS ui_files)
    list(APPEND ui_file_paths ${QUILL_UI_SOURCE_DIR}/${f})
  endforeach()
  add_custom_command(OUTPUT ${QUILL_UI_STAMP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUILL_UI_WORK_DIR}/src ${QUILL_UI_WORK_DIR}/public ${QUILL_UI_WORK_DIR}/e2e ${QUILL_UI_WORK_DIR}/budget ${QUILL_UI_WORK_DIR}/bench
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILL_UI_WORK_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${QUILL_UI_SOURCE_DIR}/src ${QUILL_UI_WORK_DIR}/src
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${QUILL_UI_SOURCE_DIR}/public ${QUILL_UI_WORK_DIR}/public
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${QUILL_UI_SOURCE_DIR}/e2e ${QUILL_UI_WORK_DIR}/e2e
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${QUILL_UI_SOURCE_DIR}/budget ${QUILL_UI_WORK_DIR}/budget
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${QUILL_UI_SOURCE_DIR}/bench ${QUILL_UI_WORK_DIR}/bench
    COMMAND ${CMAKE_COMMAND} -E copy ${ui_file_paths} ${QUILL_UI_WORK_DIR}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${UI_NODE_MODULES} ${QUILL_UI_WORK_DIR}/node_modules
    COMMAND ${CMAKE_COMMAND} -E env QUILL_UI_OUT_DIR=${QUILL_UI_DIST} QUILL_UI_REPORT=${CMAKE_BINARY_DIR}/ui-report.json
            VITE_QUILL_ANALYTICS_KEY=${QUILL_ANALYTICS_KEY} VITE_QUILL_ANALYTICS_HOST=${QUILL_ANALYTICS_HOST}
            ${NODE_EXECUTABLE} node_modules/vite/bin/vite.js build --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${QUILL_UI_STAMP}
    WORKING_DIRECTORY ${QUILL_UI_WORK_DIR}
    DEPENDS ${ui_sources} ${ui_file_paths}
    COMMENT "Building the interface with Vite" VERBATIM)
endfunction()

# The interface's tests under ctest: the pure rules as Vitest tables (label ui) and the flows
# in headless Chromium through quill_ui_host (labels ui and e2e), one ctest test per flow file
# (ui_flows.<file>), so ctest runs them beside the other tests and a failure names its file.
# Each file starts its own host and browser. Screenshots of the flows are kept in
# ${CMAKE_BINARY_DIR}/ui-artifacts.
function(quill_ui_tests)
  add_test(NAME ui_types COMMAND ${NODE_EXECUTABLE} node_modules/typescript/bin/tsc --noEmit -p .
           WORKING_DIRECTORY ${QUILL_UI_WORK_DIR})
  set_tests_properties(ui_types PROPERTIES LABELS "ui" TIMEOUT 300)
  add_test(NAME ui_rules
    COMMAND ${CMAKE_COMMAND} -E env QUILL_UI_DIST=${QUILL_UI_DIST}
            QUILL_UI_REPORT=${CMAKE_BINARY_DIR}/ui-report.json
            ${NODE_EXECUTABLE} node_modules/vitest/vitest.mjs run --config vitest.config.ts
    WORKING_DIRECTORY ${QUILL_UI_WORK_DIR})
  set_tests_properties(ui_rules PROPERTIES LABELS "ui" TIMEOUT 300)
  file(GLOB flow_files CONFIGURE_DEPENDS ${QUILL_UI_SOURCE_DIR}/e2e/*.test.ts)
  foreach(file IN LISTS flow_files)
    get_filename_component(flow ${file} NAME)
    string(REGEX REPLACE "\\.test\\.ts$" "" flow ${flow})
    add_test(NAME ui_flows.${flow}
      COMMAND ${CMAKE_COMMAND} -E env
              QUILL_UI_HOST=$<TARGET_FILE:quill_ui_host>
              QUILL_UI_ARTIFACTS=${CMAKE_BINARY_DIR}/ui-artifacts
              QUILL_CHROMIUM=/usr/bin/chromium
              ${NODE_EXECUTABLE} node_modules/vitest/vitest.mjs run --config vitest.e2e.config.ts
              e2e/${flow}.test.ts
      WORKING_DIRECTORY ${QUILL_UI_WORK_DIR})
    set_tests_properties(ui_flows.${flow} PROPERTIES LABELS "ui;e2e" TIMEOUT 900)
  endforeach()
endfunction()
