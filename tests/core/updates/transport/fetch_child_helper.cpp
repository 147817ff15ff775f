// The child of ChildHttpClient as the tests start it: what the app's executable does in its
// transfer mode, with the network libraries linked in.
#include <unistd.h>

#include "core/updates/transport/fetch_child.hpp"

int main() {
  return vellomire::updates::serve_fetch_child(STDIN_FILENO, STDOUT_FILENO);
}
