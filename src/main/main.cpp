#include "main/startup.h"

int main(int argc, char** argv) {
  return obx::shell_main(argc, argv);
}
