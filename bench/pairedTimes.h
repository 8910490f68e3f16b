// Two sides timed pair by pair, so that a change in the machine's load falls
// on both: the median of the pair ratios is the figure, beside each side's
// best and median and the load average the comparison ran under.
#pragma once

#include <string>
#include <vector>

namespace bench {

class PairedTimes {
public:
  PairedTimes(std::string ours, std::string theirs);
  // one round: our side's seconds and theirs, measured back to back
  void Add(double oursSeconds, double theirsSeconds);
  size_t Pairs() const { return ours_.size(); }
  // median of ours/theirs over the pairs (0 without a pair)
  double MedianRatio() const;
  double OursMedian() const { return Median(ours_); }
  double TheirsMedian() const { return Median(theirs_); }
  // the two sides' best and median, the median ratio, the load average, and
  // the goal's verdict; true when the median ratio is at most the goal
  bool Print(const char *what, double goal) const;

private:
  static double Median(std::vector<double> values);
  static double Best(const std::vector<double> &values);
  std::string oursName_, theirsName_;
  std::vector<double> ours_, theirs_;
};

// /proc/loadavg's first three figures ("0.42 0.30 0.21"), "?" where unreadable
std::string LoadAverage();

} // namespace bench
