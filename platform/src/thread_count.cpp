/*
 * Decides how many threads the pool gets. A variable that parses as a positive count wins, and the
 * primary variable is tried before the alias. Otherwise the count is the CPUs in the affinity
 * mask, lowered by a cgroup v2 or v1 CPU quota when one is found, and clamped to [1, kMaxThreads].
 * The parsing and decision functions take text and numbers rather than reading files, and only
 * detect() and the helpers it calls touch the system.
 */
#include "platform/thread_count.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/checked.hpp"

namespace platform::thread_count {
namespace {

// cgroup files end in a newline, so the quota parsers trim before parsing digits.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Non-negative decimal integer, saturating; nullopt when not all digits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturation keeps a 23-digit value at UINT64_MAX instead of wrapping, so parse_count then
    // clamps it to kMaxThreads.
    v = saturating_add(saturating_mul(v, 10), static_cast<std::uint64_t>(c - '0'));
  }
  return v;
}

std::optional<std::size_t> ceil_ratio(std::uint64_t quota, std::uint64_t period) {
  // A zero quota or period is treated as no limit rather than dividing by zero.
  if (quota == 0 || period == 0) return std::nullopt;
  // The ratio is rounded up, so 150000 over 100000 gives 1 remainder 50000 and therefore 2 CPUs.
  // The clamp still grants one CPU to a quota below one period.
  const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(cpus, 1, kMaxThreads));
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t affinity_cpus() {
  // The mask starts at 1024 CPUs and doubles up to 2^20 while sched_getaffinity fails. If
  // allocation or every size fails, the count is 1.
  for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    CPU_FREE(set);
  }
  return 1;
}

std::optional<std::size_t> cgroup_quota() {
  // A readable v2 file decides alone: if it does not parse, the result is no limit and v1 is not
  // tried.
  if (auto v2 = read_file("/sys/fs/cgroup/cpu.max")) return quota_v2(*v2);
  // Two v1 mount directories are tried, and the first where both files read decides.
  for (const char* dir : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
    const std::string base(dir);
    auto quota = read_file((base + "/cpu.cfs_quota_us").c_str());
    auto period = read_file((base + "/cpu.cfs_period_us").c_str());
    if (quota && period) return quota_v1(*quota, *period);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> parse_count(std::string_view text) {
  auto v = parse_u64(text);
  // Zero is rejected, so "0" is treated like an unset variable.
  if (!v || *v == 0) return std::nullopt;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*v, kMaxThreads));
}

std::optional<std::size_t> quota_v2(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const auto space = cpu_max.find(' ');
  // Text with no space, such as "garbage", gives no limit.
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota_text = cpu_max.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  auto quota = parse_u64(quota_text);
  auto period = parse_u64(trim(cpu_max.substr(space + 1)));
  if (!quota || !period) return std::nullopt;
  return ceil_ratio(*quota, *period);
}

std::optional<std::size_t> quota_v1(std::string_view quota_text, std::string_view period_text) {
  auto quota = parse_u64(trim(quota_text));  // "-1" is no number: no limit
  auto period = parse_u64(trim(period_text));
  if (!quota || !period) return std::nullopt;
  return ceil_ratio(*quota, *period);
}

std::size_t choose(std::optional<std::string_view> primary, std::optional<std::string_view> alias,
                   std::size_t affinity, std::optional<std::size_t> quota) {
  // A primary value that does not parse falls through to the alias rather than to the CPU count.
  if (primary) {
    if (auto n = parse_count(*primary)) return *n;
  }
  if (alias) {
    if (auto n = parse_count(*alias)) return *n;
  }
  // An affinity count of 0 is raised to 1 before the quota can lower it, so the quota only ever
  // lowers the count.
  std::size_t n = std::max<std::size_t>(affinity, 1);
  if (quota) n = std::min(n, *quota);
  return std::clamp<std::size_t>(n, 1, kMaxThreads);
}

std::size_t detect() {
  const auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
  };
  auto primary = env("TESMAR_NUM_THREADS");
  auto alias = env("TESMAR_THREADS");
  // The variables are checked here first so that the affinity mask and cgroup files are read only
  // when neither variable gives a count.
  if (primary && parse_count(*primary)) return *parse_count(*primary);
  if (alias && parse_count(*alias)) return *parse_count(*alias);
  return choose(std::nullopt, std::nullopt, affinity_cpus(), cgroup_quota());
}

}  // namespace platform::thread_count
