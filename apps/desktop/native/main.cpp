/*
 * Hands `run` the profile opener and the commands to serve.
 */
#include "commands.h"
#include "lifecycle.h"
#include "profile.h"

int main(int argc, char** argv) {
  using namespace vorlane::desktop;
  return run(argc, argv, open, commands());
}
