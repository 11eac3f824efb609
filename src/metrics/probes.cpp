#include "metrics/probes.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "util/files.h"
#include "util/perf.h"

namespace quill::metrics {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, without its line end.
std::optional<std::string> attribute(const fs::path& dir, const char* name) {
  auto text = util::read_file(dir / name);
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  return line;
}

std::optional<double> number_attribute(const fs::path& dir, const char* name) {
  auto text = attribute(dir, name);
  if (!text || text->empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The charge as a fraction: energy or charge counters when the driver has them (finer than the
// whole-percent capacity), else the capacity.
std::optional<double> charge_fraction(const fs::path& dir) {
  for (auto [now, full] :
       {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
    auto n = number_attribute(dir, now);
    auto f = number_attribute(dir, full);
    if (n && f && *f > 0) return std::clamp(*n / *f, 0.0, 1.0);
  }
  if (auto capacity = number_attribute(dir, "capacity"))
    return std::clamp(*capacity / 100.0, 0.0, 1.0);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> process_memory() { return perf::resident_bytes(); }

std::optional<BatteryState> battery_state(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> batteries;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (attribute(it->path(), "type") == "Battery") batteries.push_back(it->path());
  }
  if (batteries.empty()) return std::nullopt;
  std::sort(batteries.begin(), batteries.end());
  const auto& first = batteries.front();
  auto fraction = charge_fraction(first);
  if (!fraction) return std::nullopt;
  BatteryState state;
  // Widened from single precision, as the charge has always been reported.
  state.percent = static_cast<double>(static_cast<float>(*fraction) * 100.0f);
  state.not_discharging = attribute(first, "status") != "Discharging";
  return state;
}

}  // namespace quill::metrics
