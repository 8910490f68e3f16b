/*
 * Keeps timings in two parallel vectors and judges them by the median of the per-round ratios. Add
 * fills the vectors; Print derives its figures from them afresh, shows seconds as milliseconds and
 * returns the verdict.
 */
#include "pairedTimes.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace bench {

PairedTimes::PairedTimes(std::string ours, std::string theirs)
    : oursName_(std::move(ours)), theirsName_(std::move(theirs)) {}

// Both vectors grow together, so index i is the same round in each; MedianRatio relies on that.
void PairedTimes::Add(double oursSeconds, double theirsSeconds) {
  ours_.push_back(oursSeconds);
  theirs_.push_back(theirsSeconds);
}

// Takes a copy because sorting the members themselves would break up the pairs.
double PairedTimes::Median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // An even count averages the middle two: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double PairedTimes::Best(const std::vector<double> &values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double PairedTimes::MedianRatio() const {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours_.size(); i++) {
    // A round whose divisor is zero has no usable ratio and is left out.
    if (theirs_[i] > 0) {
      ratios.push_back(ours_[i] / theirs_[i]);
    }
  }
  return Median(std::move(ratios));
}

bool PairedTimes::Print(const char *what, double goal) const {
  printf("%s, %zu pairs alternated (load average %s):\n", what, ours_.size(),
         LoadAverage().c_str());
  printf("  %-44s best %9.2f ms  median %9.2f ms\n", oursName_.c_str(), Best(ours_) * 1e3,
         Median(ours_) * 1e3);
  printf("  %-44s best %9.2f ms  median %9.2f ms\n", theirsName_.c_str(), Best(theirs_) * 1e3,
         Median(theirs_) * 1e3);
  const double ratio = MedianRatio();
  // Without a pair the ratio is 0, which would pass a goal of 1.00, so emptiness is ruled out
  // first.
  const bool met = !ours_.empty() && ratio <= goal;
  printf("  median of the pair ratios: %.3f  (goal: at most %.2f)   %s\n", ratio, goal,
         met ? "met" : "NOT met");
  return met;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  if (!(in >> a >> b >> c)) {
    return "?";
  }
  return a + " " + b + " " + c;
}

} // namespace bench
