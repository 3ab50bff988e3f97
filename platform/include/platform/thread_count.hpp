#pragma once
// How many threads the pool gets: TESMAR_NUM_THREADS, else its alias
// TESMAR_THREADS, else the CPUs the process may use (affinity mask, capped by
// the cgroup CPU quota). The parsers are pure functions so they can be tested
// on tables of inputs.

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::thread_count {

inline constexpr std::size_t kMaxThreads = 4096;

// A whole decimal number >= 1 (no sign, no blanks, nothing else), clamped at
// kMaxThreads; anything else is no value.
std::optional<std::size_t> parse_count(std::string_view text);

// cgroup v2 `cpu.max`: "<quota> <period>" or "max <period>"; the CPUs the
// quota allows, rounded up, or no limit.
std::optional<std::size_t> quota_v2(std::string_view cpu_max);

// cgroup v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us` (quota -1: no limit).
std::optional<std::size_t> quota_v1(std::string_view quota, std::string_view period);

// The decision itself, from the two variables (absent when unset), the
// affinity count and the quota.
std::size_t choose(std::optional<std::string_view> primary, std::optional<std::string_view> alias,
                   std::size_t affinity_cpus, std::optional<std::size_t> quota);

// Reads the environment, the affinity mask and the cgroup files.
std::size_t detect();

}  // namespace platform::thread_count
