// Which Qt platform plugins exist, as the display choice asks in the shell (the probes of the
// displays themselves are Qt-free, in platform).
#include <gtest/gtest.h>

#include "shell/bundle_plugins.hpp"

namespace vellomire::shell {
namespace {

TEST(QtPlugins, TheOffscreenPlatformIsInstalledAndANonsenseOneIsNot) {
  EXPECT_TRUE(qt_platform_plugin_installed("offscreen"));
  EXPECT_FALSE(qt_platform_plugin_installed("no-such-platform"));
}

}  // namespace
}  // namespace vellomire::shell
