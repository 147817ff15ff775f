# Two test variants of the app for the update scenarios: the same libraries as the shipped app,
# linked with another settings object (no second build of the project). Both ask a release
# server on a fixed loopback port, trust a CA that each scenario (re)creates under this build
# folder, and verify with a key made once for this build folder. They land in folders of their
# own, never in the shipped bundle.
#   old: 2026.45.0, the version that finds the update;  new: 2026.46.0, the version released.
set(VELLOMIRE_E2E_RELEASE_PORT 48443 CACHE STRING "Loopback port of the update scenarios' release server")
set(VELLOMIRE_E2E_UPDATE_DIR ${CMAKE_BINARY_DIR}/e2e-update)
set(e2e_keys ${VELLOMIRE_E2E_UPDATE_DIR}/keys)

find_program(VELLOMIRE_MINISIGN minisign)
if(NOT VELLOMIRE_MINISIGN)
  message(WARNING "minisign not found: the update scenarios are not built (tools/install-deps installs it)")
  return()
endif()
# A signing key of this build folder only, without a password; its public half becomes the
# variants' key. Never the release key.
if(NOT EXISTS ${e2e_keys}/release.pub OR NOT EXISTS ${e2e_keys}/release.key)
  file(MAKE_DIRECTORY ${e2e_keys})
  file(REMOVE ${e2e_keys}/release.pub ${e2e_keys}/release.key)
  execute_process(COMMAND ${VELLOMIRE_MINISIGN} -G -W -p ${e2e_keys}/release.pub -s ${e2e_keys}/release.key
                  RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "minisign could not make the test signing key in ${e2e_keys}")
  endif()
endif()
execute_process(COMMAND base64 -w0 ${e2e_keys}/release.pub OUTPUT_VARIABLE e2e_pubkey
                OUTPUT_STRIP_TRAILING_WHITESPACE)

add_custom_target(update_e2e_bundles ALL)
# The scenarios' releases carry deltas, which tools/make-release makes with it.
add_dependencies(update_e2e_bundles vellomire-make-delta)
set(e2e_variants old new)
set(e2e_versions 2026.45.0 2026.46.0)
foreach(variant version IN ZIP_LISTS e2e_variants e2e_versions)
  set(folder ${VELLOMIRE_E2E_UPDATE_DIR}/bundles/${variant})
  vellomire_release_settings(settings e2e_${variant} ${version} "127.0.0.1:${VELLOMIRE_E2E_RELEASE_PORT}"
                             "${e2e_pubkey}" "${VELLOMIRE_E2E_UPDATE_DIR}/ca/ca.pem")
  set(target vellomire-desktop-e2e-${variant})
  # The crash-report connection string comes from the scenario (crash_test_dsn.cpp): empty
  # unless it runs a receiver.
  add_executable(${target} ${PROJECT_SOURCE_DIR}/src/app/main.cpp ${settings}
                           ${CMAKE_CURRENT_SOURCE_DIR}/crash_test_dsn.cpp)
  target_link_libraries(${target} PRIVATE vellomire_app_objects vellomire_app_link vellomire_warnings)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME vellomire-desktop RUNTIME_OUTPUT_DIRECTORY ${folder})
  vellomire_app_executable(${target})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vellomire-server> $<TARGET_FILE:vellomire_shell_module>
                                     $<TARGET_FILE:vellomire_transfer_module> ${folder}/
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/resources/icons ${folder}/icons)
  add_dependencies(update_e2e_bundles ${target})
  # The release shape of the build folder's bundle: tools/make-release reads the version there.
  vellomire_bundle_identity(${folder}/${VELLOMIRE_IDENTITY_FILE_NAME} ${version}
                            ${VELLOMIRE_BUILD_BUNDLE_ENTRIES})
endforeach()
# For bench/updates/update-latency, which drives the same variants.
file(WRITE ${VELLOMIRE_E2E_UPDATE_DIR}/port "${VELLOMIRE_E2E_RELEASE_PORT}")
file(WRITE ${VELLOMIRE_E2E_UPDATE_DIR}/identifier "${VELLOMIRE_APP_IDENTIFIER}")
