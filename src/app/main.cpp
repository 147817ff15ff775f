#include "app/run.hpp"

int main(int argc, char** argv) {
  return vellomire::run(argc, argv);
}
