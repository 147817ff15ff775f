/*
 * Builds the app's HTTPS self-updater from the build constants and the manifest, and finds the
 * state folder under the log base where the updater keeps an update's records.
 */
#include "app/app_updater.hpp"

#include <string>

#include "core/settings/build_settings.hpp"
#include "core/updates/transport/fetch_child.hpp"
#include "platform/bundle_ops.hpp"
#include "platform/fetch_child_start.hpp"
#include "platform/update_target.hpp"

namespace vellomire::app {

std::filesystem::path state_folder(const platform::UserEnvironment& env,
                                   const settings::Manifest& manifest) {
  // Without a log base (no home folder) the result is an empty path, which callers take to mean
  // there is no state folder.
  auto base = platform::log_base(env);
  if (!base) return {};
  return *base / manifest.app_identifier;
}

std::unique_ptr<updates::ReleaseUpdater> make_app_updater(const settings::Manifest& manifest,
                                                          const platform::UserEnvironment& env,
                                                          const std::filesystem::path& executable) {
  updates::CurlOptions curl;
  // An empty build constant leaves the curl options at their defaults.
  if (!build::kExtraCaFile.empty()) curl.extra_ca_file = std::string(build::kExtraCaFile);
  auto pubkey = updates::updater_pubkey(manifest.settings_for("updater"));
  // A manifest without an updater key passes an empty string as the key.
  return std::make_unique<updates::ReleaseUpdater>(
      updates::ReleaseUpdaterConfig{pubkey ? *pubkey : std::string(),
                                    manifest.app_version.to_string(), executable,
                                    platform::update_target(), state_folder(env, manifest),
                                    updates::kCheckDeadline, build::kRequireSignedManifest},
      // Each transfer in a child of its own: what the network libraries keep goes with it.
      std::make_unique<updates::ChildHttpClient>(std::move(curl),
                                                 platform::own_fetch_child_starter()),
      platform::make_bundle_ops());
}

}  // namespace vellomire::app
