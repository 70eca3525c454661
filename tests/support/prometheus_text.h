// SPDX-License-Identifier: Apache-2.0
// A strict reader of the Prometheus text exposition format (0.0.4) for tests: it rejects
// anything a scraper could misread, and gives the samples back for value checks.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quonserver::testing {

using PromLabels = std::map<std::string, std::string>;

struct PromSample {
  std::string name;
  PromLabels labels;
  double value = 0;
};

struct PromFamily {
  std::string type;
  std::string help;
  std::vector<PromSample> samples;
};

struct PromText {
  std::map<std::string, PromFamily> families;
  // Every sample of every family, keyed by "name{a=\"x\",b=\"y\"}" (labels in name order).
  std::map<std::string, double> series() const;
  // The value of one series; throws std::out_of_range when it is absent.
  double value(const std::string& name, const PromLabels& labels = {}) const;
};

// Throws std::invalid_argument naming the line and what is wrong.
PromText parsePrometheusText(std::string_view text);

std::string seriesKey(const std::string& name, const PromLabels& labels);

}  // namespace quonserver::testing
