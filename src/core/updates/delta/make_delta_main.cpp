// vellomire-make-delta OLD_BUNDLE NEW_BUNDLE OUT [LEVEL]: writes the delta that turns the
// unpacked bundle OLD_BUNDLE into NEW_BUNDLE, for tools/make-release.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/updates/delta/delta_writer.hpp"

// Exits with 2 on wrong usage, with 1 when writing fails, and with 0 after printing the report's
// counts.
int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s OLD_BUNDLE NEW_BUNDLE OUT [LEVEL]\n", argv[0]);
    return 2;
  }
  vellomire::updates::delta::WriteOptions options;
  // Without a fifth argument, the level stays at WriteOptions' default of 19.
  if (argc == 5) options.level = std::atoi(argv[4]);
  auto written = vellomire::updates::delta::write_delta(argv[1], argv[2], argv[3], options);
  if (!written) {
    std::fprintf(stderr, "vellomire-make-delta: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("%llu kept, %llu patched, %llu whole, %llu folders and links, %llu bytes\n",
              static_cast<unsigned long long>(written->kept),
              static_cast<unsigned long long>(written->patched),
              static_cast<unsigned long long>(written->whole),
              static_cast<unsigned long long>(written->other),
              static_cast<unsigned long long>(written->size));
  return 0;
}
