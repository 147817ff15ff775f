# Install step (run by `cmake --install`, after the app's own files are in place): fills the
# bundle's lib/ and plugins/ with what the app needs beyond the base set (cmake/Bundle.cmake),
# points every library search path inside the bundle ($ORIGIN), and checks that the result
# names no folder of the build machine. The variables come from the install(CODE) before it.

cmake_policy(VERSION 3.25)
set(bundle "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
if(NOT VELLOMIRE_PATCHELF)
  message(FATAL_ERROR "patchelf is needed to install the bundle (tools/install-deps installs it)")
endif()

# The bundle is a folder of its own: its top is exactly what the identity file lists, so an
# update that replaces the folder takes nothing of the user's with it.
file(GLOB present RELATIVE "${bundle}" "${bundle}/*")
set(foreign)
foreach(entry IN LISTS present)
  if(NOT entry IN_LIST VELLOMIRE_BUNDLE_ENTRIES)
    list(APPEND foreign "${entry}")
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${bundle} holds entries that are not the app's (${foreign}); "
                      "install the bundle into a folder of its own")
endif()

# A reinstall starts from empty folders, so nothing of an older build stays behind.
file(REMOVE_RECURSE "${bundle}/lib" "${bundle}/plugins")
file(MAKE_DIRECTORY "${bundle}/lib")

set(plugins)
foreach(plugin IN LISTS VELLOMIRE_BUNDLE_QT_PLUGINS)
  get_filename_component(folder "${plugin}" DIRECTORY)
  file(MAKE_DIRECTORY "${bundle}/plugins/${folder}")
  file(COPY_FILE "${VELLOMIRE_QT_PLUGIN_DIR}/${plugin}" "${bundle}/plugins/${plugin}")
  list(APPEND plugins "${bundle}/plugins/${plugin}")
endforeach()

set(executables)
set(modules)
foreach(binary IN LISTS VELLOMIRE_BUNDLE_BINARIES)
  if(binary MATCHES "\\.so$")
    list(APPEND modules "${bundle}/${binary}")
  else()
    list(APPEND executables "${bundle}/${binary}")
  endif()
endforeach()

file(GET_RUNTIME_DEPENDENCIES
     EXECUTABLES ${executables}
     MODULES ${modules} ${plugins}
     RESOLVED_DEPENDENCIES_VAR resolved
     UNRESOLVED_DEPENDENCIES_VAR unresolved
     CONFLICTING_DEPENDENCIES_PREFIX conflicting
     PRE_EXCLUDE_REGEXES ${VELLOMIRE_BUNDLE_BASE_LIBRARIES})
if(unresolved)
  message(FATAL_ERROR "libraries the bundle needs were not found: ${unresolved}")
endif()
if(conflicting_FILENAMES)
  message(FATAL_ERROR "libraries found in more than one place: ${conflicting_FILENAMES}")
endif()

# Each library under the name the others ask for, as a plain file (the content of the file a
# symbolic link leads to): an archive of the bundle holds no links.
foreach(library IN LISTS resolved)
  get_filename_component(name "${library}" NAME)
  file(COPY_FILE "${library}" "${bundle}/lib/${name}")
  file(CHMOD "${bundle}/lib/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
list(LENGTH resolved count)
message(STATUS "Bundled ${count} libraries beyond the base set into ${bundle}/lib")

# As DT_RPATH, not DT_RUNPATH: the loader searches an object's RPATH before LD_LIBRARY_PATH, and
# its RUNPATH only after, so with RUNPATH a user's LD_LIBRARY_PATH holding another Qt (or a
# broken file of the same name) would be loaded in place of the bundle's own. The environment
# itself is left alone: the server and the browser get LD_LIBRARY_PATH as the user set it.
function(set_search_path path)
  foreach(file IN LISTS ARGN)
    execute_process(COMMAND "${VELLOMIRE_PATCHELF}" --force-rpath --set-rpath "${path}" "${file}"
                    RESULT_VARIABLE result ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "patchelf could not set the library path of ${file}: ${error}")
    endif()
  endforeach()
endfunction()

# Every object that needs a library of the bundle gets the way to lib/ from where it lies.
set_search_path("$ORIGIN/lib" ${executables} ${modules})
# A library that needs nothing beyond the base set is left as it is: patchelf appends a
# writable segment with a grown copy of the dynamic string table, which costs resident memory
# in every process that maps the library.
file(GLOB libraries "${bundle}/lib/*")
set(needing_the_bundle)
foreach(library IN LISTS libraries)
  execute_process(COMMAND "${VELLOMIRE_PATCHELF}" --print-needed "${library}"
                  OUTPUT_VARIABLE needed RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "patchelf could not read the needs of ${library}")
  endif()
  string(REPLACE "\n" ";" needed "${needed}")
  foreach(name IN LISTS needed)
    if(name STREQUAL "")
      continue()
    endif()
    set(base FALSE)
    foreach(pattern IN LISTS VELLOMIRE_BUNDLE_BASE_LIBRARIES)
      if(name MATCHES "${pattern}")
        set(base TRUE)
        break()
      endif()
    endforeach()
    if(NOT base)
      list(APPEND needing_the_bundle "${library}")
      break()
    endif()
  endforeach()
endforeach()
set_search_path("$ORIGIN" ${needing_the_bundle})
set_search_path("$ORIGIN/../../lib" ${plugins})

# The app's own files lose their debug sections, which name the build's source and object
# folders; their symbol tables stay, so crash reports still name functions. The debug
# information stays in the build folder's copies, whose build IDs match these files.
foreach(file IN LISTS executables modules)
  execute_process(COMMAND "${CMAKE_OBJCOPY}" --strip-debug "${file}" RESULT_VARIABLE result
                  ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objcopy could not strip the debug information of ${file}: ${error}")
  endif()
endforeach()

# No file may name a folder of the build machine: the bundle runs wherever it is unpacked.
execute_process(COMMAND grep -rlF -e "${VELLOMIRE_SOURCE_DIR}" -e "${VELLOMIRE_BINARY_DIR}" "${bundle}"
                OUTPUT_VARIABLE leaking OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE grep_result)
if(grep_result EQUAL 0)
  string(REPLACE "\n" ", " leaking "${leaking}")
  message(FATAL_ERROR "files of the bundle name a build folder: ${leaking}")
endif()
