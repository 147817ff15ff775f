// A stand-in for the server that prints CHATTY_LINES lines (default 200000) of 100 bytes each on
// standard output, one write per line as a server's logger makes them, then "chatty done", and
// then waits for its stop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool put(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main() {
  const char* count = std::getenv("CHATTY_LINES");
  const long lines = count ? std::atol(count) : 200000;
  std::string line(100, 'x');
  line.back() = '\n';
  for (long i = 0; i < lines; ++i) {
    char number[24];
    const int n = std::snprintf(number, sizeof number, "line %08ld ", i);
    line.replace(0, static_cast<std::size_t>(n), number);
    if (!put(line)) return 1;
  }
  put("chatty done\n");
  for (;;) ::pause();
}
