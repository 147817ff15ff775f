// The floor under `vellomire-desktop channel`: an executable that links exactly what the app's
// executable links (the same libraries, the same whole core, the same exported symbols) and
// exits at once. What the command line takes beyond this is the app's own doing.
int main() {
  return 0;
}
