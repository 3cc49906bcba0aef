/*
 * Hands control to app::Main, whose result becomes the exit status.
 */
#include "app/startup.h"

int main() {
  return app::Main();
}
