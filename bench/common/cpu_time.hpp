// What every benchmark reads its own cost with: the process's CPU time, and the median of runs.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

// Seconds of CPU this process has used: the figure that holds still when the shared machine's
// wall-clock rates swing.
inline double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}
