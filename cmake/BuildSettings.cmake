# Build settings: the values that vary between builds. Everything else of the
# application's compiled-in record is fixed in src/core/settings.
set(VELLOMIRE_APP_IDENTIFIER "com.vellomire.desktop" CACHE STRING
    "Application identifier (reverse-domain form): names the preference and log folders")
set(VELLOMIRE_APP_VERSION "2026.45.0" CACHE STRING
    "Application version compared with release manifests (change only for test builds)")
set(VELLOMIRE_RELEASE_HOST "releases.vellomire.com" CACHE STRING
    "Release server host name, optionally with :port")
file(READ ${CMAKE_CURRENT_LIST_DIR}/../resources/release-key.pub _vellomire_pubkey_file)
execute_process(COMMAND base64 -w0 ${CMAKE_CURRENT_LIST_DIR}/../resources/release-key.pub
                OUTPUT_VARIABLE _vellomire_default_pubkey OUTPUT_STRIP_TRAILING_WHITESPACE)
set(VELLOMIRE_UPDATER_PUBKEY "${_vellomire_default_pubkey}" CACHE STRING
    "Base64 of the minisign public-key file (152 characters) that verifies updates; a list (a;b) trusts each")
option(VELLOMIRE_REQUIRE_SIGNED_MANIFEST
       "Take a release manifest only with a valid, unexpired signature for its channel beside it" OFF)
set(VELLOMIRE_CRASH_REPORT_DSN "" CACHE STRING
    "Crash-report connection string https://{public key}@{host}/{project id}; empty disables reporting")
set(VELLOMIRE_EXTRA_CA_FILE "" CACHE FILEPATH
    "Test builds only: one more CA certificate file that HTTPS trusts")

if(NOT VELLOMIRE_UPDATER_PUBKEY)
  message(FATAL_ERROR "VELLOMIRE_UPDATER_PUBKEY must name at least one key")
endif()
foreach(_vellomire_key IN LISTS VELLOMIRE_UPDATER_PUBKEY)
  string(LENGTH "${_vellomire_key}" _vellomire_pubkey_length)
  if(NOT _vellomire_pubkey_length EQUAL 152)
    message(FATAL_ERROR "Each key of VELLOMIRE_UPDATER_PUBKEY must be 152 Base64 characters, got ${_vellomire_pubkey_length}")
  endif()
endforeach()
if(NOT VELLOMIRE_APP_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "VELLOMIRE_APP_VERSION must be a semantic version, got ${VELLOMIRE_APP_VERSION}")
endif()

# The version, release host, public key and extra CA of one executable, as a source file of its
# own under generated/: vellomire_release_settings(<out-var> <name> <version> <host> <pubkey>
# <ca-file>). The shipped app uses the cache values; test variants link another one.
function(vellomire_release_settings out_var name version host pubkey ca_file)
  set(RS_VERSION "${version}")
  set(RS_HOST "${host}")
  set(RS_PUBKEY "${pubkey}")
  set(RS_CA_FILE "${ca_file}")
  # The caller's setting: a test variant may set it before the call.
  if(VELLOMIRE_REQUIRE_SIGNED_MANIFEST)
    set(RS_REQUIRE_SIGNED_MANIFEST true)
  else()
    set(RS_REQUIRE_SIGNED_MANIFEST false)
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/release_settings_${name}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/src/core/settings/release_settings.cpp.in ${out} @ONLY)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

file(READ ${CMAKE_CURRENT_LIST_DIR}/../resources/cli.json VELLOMIRE_CLI_SCHEMA_JSON)
configure_file(${CMAKE_CURRENT_LIST_DIR}/../src/core/settings/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/core/settings/build_settings.hpp @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/../resources/cli.json
             ${CMAKE_CURRENT_LIST_DIR}/../resources/release-key.pub)
