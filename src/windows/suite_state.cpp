#include "windows/suite_state.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace obx {
namespace {

constexpr std::string_view kAppPrefix = "app-";

// from_chars takes no sign or blank for an unsigned type, so reading the whole text means
// decimal digits only; a number past 4294967295 is out of range.
bool is_u32(std::string_view text) {
  if (text.empty()) return false;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<std::filesystem::path> places_file_in(
    const std::optional<std::filesystem::path>& data_folder) {
  if (!data_folder) return std::nullopt;
  return *data_folder / "places.json";
}

}  // namespace

Suite::Suite(std::filesystem::path root_folder, std::optional<std::filesystem::path> data_folder,
             bool suite_on)
    : root(std::move(root_folder)), places_file(places_file_in(data_folder)), on(suite_on) {
  if (places_file) places = read_places_file(*places_file);
}

std::optional<std::string> label_app(std::string_view label) {
  if (label == kHubLabel) return std::string(kHubApp);
  if (!label.starts_with(kAppPrefix)) return std::nullopt;
  std::string_view rest = label.substr(kAppPrefix.size());
  size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!is_u32(rest.substr(dash + 1))) return std::nullopt;
  return std::string(rest.substr(0, dash));
}

void order_window_list(std::vector<WindowEntry>& entries) {
  // std::string compares its bytes as unsigned char, so this is byte order.
  std::stable_sort(entries.begin(), entries.end(), [](const WindowEntry& a, const WindowEntry& b) {
    bool a_hub = a.id == kHubLabel;
    bool b_hub = b.id == kHubLabel;
    if (a_hub != b_hub) return a_hub;
    return a.id < b.id;
  });
}

platform::Json window_list_json(const std::vector<WindowEntry>& entries) {
  platform::Json list = platform::Json::array();
  for (const WindowEntry& e : entries) {
    list.push_back({{"id", e.id}, {"app", e.app}, {"title", e.title}, {"focused", e.focused}});
  }
  return list;
}

}  // namespace obx
