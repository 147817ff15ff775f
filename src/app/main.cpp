/*
 * Hands everything to vellomire::run, which always ends the process itself.
 */
#include "app/run.hpp"

int main(int argc, char** argv) {
  vellomire::run(argc, argv);
}
