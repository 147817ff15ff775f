# The bundle: what `cmake --build` leaves in build/bundle/ and what `cmake --install build
# --prefix DIR` makes of DIR. Both have the release shape: the app, its two modules (the Qt
# shell; network, signatures and archives), the server, the icons and the identity file at the
# top. The installed one also carries every library and Qt plugin beyond the desktop's base set
# (lib/, plugins/, qt.conf), so it runs on a desktop that never had Qt or the build's libraries;
# the build folder's bundle uses the build machine's libraries where they are, so a rebuild
# stays a relink.

# The manifest's platform key for this build, the same key tools/make-release writes.
function(vellomire_platform_key out_var)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" system)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" machine)
  if(machine STREQUAL "amd64")
    set(machine x86_64)
  elseif(machine STREQUAL "arm64")
    set(machine aarch64)
  endif()
  set(${out_var} "${system}-${machine}" PARENT_SCOPE)
endfunction()
vellomire_platform_key(VELLOMIRE_PLATFORM_KEY)

set(VELLOMIRE_IDENTITY_FILE_NAME vellomire-bundle.json)

# vellomire_bundle_identity(<file> <version> <entry>...): writes the identity file in the form
# the app's own writer gives it (src/core/updates/install), with the entries sorted.
function(vellomire_bundle_identity file version)
  set(entries ${ARGN})
  list(SORT entries)
  set(text "{\n  \"identifier\": \"${VELLOMIRE_APP_IDENTIFIER}\",\n  \"version\": \"${version}\",\n")
  string(APPEND text "  \"platform\": \"${VELLOMIRE_PLATFORM_KEY}\",\n  \"entries\": [\n")
  list(LENGTH entries count)
  set(index 0)
  foreach(entry IN LISTS entries)
    math(EXPR index "${index} + 1")
    if(index LESS count)
      string(APPEND text "    \"${entry}\",\n")
    else()
      string(APPEND text "    \"${entry}\"\n")
    endif()
  endforeach()
  string(APPEND text "  ]\n}\n")
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}" @ONLY)
endfunction()

# What the build folder's bundle holds (no lib/, plugins/ or qt.conf: see above). The identity
# file is written at configure time, so the module's name comes from its properties.
get_target_property(_shell_module_name vellomire_shell_module OUTPUT_NAME)
set(VELLOMIRE_SHELL_MODULE_FILE_NAME
    ${CMAKE_SHARED_MODULE_PREFIX}${_shell_module_name}${CMAKE_SHARED_MODULE_SUFFIX})
get_target_property(_transfer_module_name vellomire_transfer_module OUTPUT_NAME)
set(VELLOMIRE_TRANSFER_MODULE_FILE_NAME
    ${CMAKE_SHARED_MODULE_PREFIX}${_transfer_module_name}${CMAKE_SHARED_MODULE_SUFFIX})
set(VELLOMIRE_BUILD_BUNDLE_ENTRIES icons ${VELLOMIRE_SHELL_MODULE_FILE_NAME}
    ${VELLOMIRE_TRANSFER_MODULE_FILE_NAME} ${VELLOMIRE_IDENTITY_FILE_NAME} vellomire-desktop
    vellomire-server)
set(VELLOMIRE_INSTALL_BUNDLE_ENTRIES ${VELLOMIRE_BUILD_BUNDLE_ENTRIES} lib plugins qt.conf)
set(_build_identity ${CMAKE_BINARY_DIR}/generated/build-bundle/${VELLOMIRE_IDENTITY_FILE_NAME})
vellomire_bundle_identity(${_build_identity} "${VELLOMIRE_APP_VERSION}"
                          ${VELLOMIRE_BUILD_BUNDLE_ENTRIES})
# Copied by the build, so a bundle folder removed and built again has it too.
add_custom_command(OUTPUT ${VELLOMIRE_BUNDLE_DIR}/${VELLOMIRE_IDENTITY_FILE_NAME}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${VELLOMIRE_BUNDLE_DIR}
                   COMMAND ${CMAKE_COMMAND} -E copy ${_build_identity}
                           ${VELLOMIRE_BUNDLE_DIR}/${VELLOMIRE_IDENTITY_FILE_NAME}
                   DEPENDS ${_build_identity})
add_custom_target(vellomire_bundle_identity
                  DEPENDS ${VELLOMIRE_BUNDLE_DIR}/${VELLOMIRE_IDENTITY_FILE_NAME})
add_dependencies(vellomire-desktop vellomire_bundle_identity)
set(_install_identity ${CMAKE_BINARY_DIR}/install-bundle/${VELLOMIRE_IDENTITY_FILE_NAME})
vellomire_bundle_identity(${_install_identity} "${VELLOMIRE_APP_VERSION}"
                          ${VELLOMIRE_INSTALL_BUNDLE_ENTRIES})

# The base set: libraries every Linux desktop session already has, which therefore stay out of
# the bundle. Each is either the C/C++ runtime the system itself is built on (a private copy
# would not match the kernel-facing libc or the loader), or a library that talks to the
# session's own servers and drivers (X, Wayland, GL, fonts, the session bus, GLib's main loop),
# where the system's copy is the one that fits them. Everything else, Qt and the xcb plugin's
# own libxcb-* helpers, ICU and OpenSSL included, travels inside.
set(VELLOMIRE_BUNDLE_BASE_LIBRARIES
    # glibc and the loader
    "^ld-linux" "^libc\\.so" "^libm\\.so" "^libmvec\\.so" "^libpthread\\.so" "^libdl\\.so"
    "^librt\\.so" "^libresolv\\.so" "^libutil\\.so" "^libanl\\.so"
    # the C++ runtime
    "^libstdc\\+\\+\\.so" "^libgcc_s\\.so"
    # zlib
    "^libz\\.so"
    # the X11/xcb core (libxcb needs libXau and libXdmcp wherever it is installed)
    "^libX11\\.so" "^libX11-xcb\\.so" "^libxcb\\.so" "^libXau\\.so" "^libXdmcp\\.so"
    # keyboard maps
    "^libxkbcommon\\.so"
    # Wayland client libraries
    "^libwayland-client\\.so" "^libwayland-cursor\\.so" "^libwayland-egl\\.so"
    # GL/EGL: the vendor-neutral dispatch libraries (libglvnd: Debian's libgl1, libopengl0,
    # libegl1), which load the system's drivers and share one dispatch table, so no copy of
    # one of them may come from elsewhere
    "^libGL\\.so" "^libEGL\\.so" "^libGLX\\.so" "^libOpenGL\\.so" "^libGLdispatch\\.so"
    # fonts
    "^libfontconfig\\.so" "^libfreetype\\.so"
    # GLib
    "^libglib-2\\.0\\.so" "^libgobject-2\\.0\\.so" "^libgio-2\\.0\\.so" "^libgmodule-2\\.0\\.so"
    "^libgthread-2\\.0\\.so"
    # the D-Bus client library
    "^libdbus-1\\.so")

# The Qt plugins the tray needs: X11 and Wayland with what each loads, and the platforms of a
# run without a display. Paths below the Qt plugin folder.
set(VELLOMIRE_BUNDLE_QT_PLUGINS
    platforms/libqxcb.so
    platforms/libqwayland-generic.so
    platforms/libqwayland-egl.so
    platforms/libqoffscreen.so
    platforms/libqminimal.so
    xcbglintegrations/libqxcb-glx-integration.so
    xcbglintegrations/libqxcb-egl-integration.so
    wayland-shell-integration/libxdg-shell.so
    wayland-shell-integration/libwl-shell-plugin.so
    wayland-decoration-client/libbradient.so
    wayland-graphics-integration-client/libqt-plugin-wayland-egl.so
    platforminputcontexts/libcomposeplatforminputcontextplugin.so)

get_target_property(_qmake Qt6::qmake IMPORTED_LOCATION)
execute_process(COMMAND ${_qmake} -query QT_INSTALL_PLUGINS OUTPUT_VARIABLE VELLOMIRE_QT_PLUGIN_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _qmake_result)
if(NOT _qmake_result EQUAL 0 OR NOT IS_DIRECTORY "${VELLOMIRE_QT_PLUGIN_DIR}")
  message(FATAL_ERROR "Qt's plugin folder not found (qmake -query QT_INSTALL_PLUGINS: ${VELLOMIRE_QT_PLUGIN_DIR})")
endif()
find_program(VELLOMIRE_PATCHELF patchelf)

install(TARGETS vellomire-desktop vellomire-server RUNTIME DESTINATION .)
install(TARGETS vellomire_shell_module vellomire_transfer_module LIBRARY DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/icons DESTINATION .)
install(FILES ${_install_identity} resources/qt.conf DESTINATION .)
# Bracket arguments: the values reach the install script as they are, backslashes included.
install(CODE "
  set(VELLOMIRE_BUNDLE_BINARIES vellomire-desktop vellomire-server ${VELLOMIRE_SHELL_MODULE_FILE_NAME}
                                ${VELLOMIRE_TRANSFER_MODULE_FILE_NAME})
  set(VELLOMIRE_BUNDLE_ENTRIES [==[${VELLOMIRE_INSTALL_BUNDLE_ENTRIES}]==])
  set(VELLOMIRE_BUNDLE_BASE_LIBRARIES [==[${VELLOMIRE_BUNDLE_BASE_LIBRARIES}]==])
  set(VELLOMIRE_BUNDLE_QT_PLUGINS [==[${VELLOMIRE_BUNDLE_QT_PLUGINS}]==])
  set(VELLOMIRE_QT_PLUGIN_DIR [==[${VELLOMIRE_QT_PLUGIN_DIR}]==])
  set(VELLOMIRE_PATCHELF [==[${VELLOMIRE_PATCHELF}]==])
  set(CMAKE_OBJCOPY [==[${CMAKE_OBJCOPY}]==])
  set(VELLOMIRE_SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==])
  set(VELLOMIRE_BINARY_DIR [==[${CMAKE_BINARY_DIR}]==])")
install(SCRIPT cmake/InstallBundleLibraries.cmake)
