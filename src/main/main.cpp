#include "main/startup.h"
#include "platform/http/http_client.h"

int main(int argc, char** argv) {
  // libcurl's global set-up is not thread-safe: it runs before any thread starts.
  platform::http_global_init();
  return obx::shell_main(argc, argv);
}
