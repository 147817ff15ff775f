// A small shared object for the tests that name frames from object files: an exported function
// (in the dynamic symbol table too) and a file-local one (in the full symbol table only).
namespace {

__attribute__((noinline, used)) int local_twice(int x) {
  return x * 2 + 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"), noinline)) int vellomire_fixture_exported(int x) {
  return local_twice(x) ^ 0x55;
}
