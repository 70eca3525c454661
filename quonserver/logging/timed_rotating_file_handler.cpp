// SPDX-License-Identifier: Apache-2.0
// Time-based rotation with Python 2.7's schedule: not aligned to clock boundaries for
// S/M/H/D, at midnight for MIDNIGHT and Wn, checked only when a record is emitted.
#include "quonserver/logging/timed_rotating_file_handler.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace quonserver::logging {

namespace {

// Seconds in a day: the unit for D and MIDNIGHT, and seven of them for weekly rollover.
constexpr long long kDay = 24 * 60 * 60;

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The base class is opened with delay true, so no file is opened before `when` is validated and
// the schedule computed; the caller's delay is applied at the end.
TimedRotatingFileHandler::TimedRotatingFileHandler(const std::string& filename,
                                                   const std::string& when, long long interval,
                                                   int backupCount,
                                                   std::optional<std::string> encoding, bool delay,
                                                   bool utc, const time::TimeSource* clock)
    : FileHandler(filename, "a", std::move(encoding), true),
      when_(upper(when)),
      backupCount_(backupCount),
      utc_(utc),
      clock_(clock) {
  // Each `when` picks its unit in seconds and the strftime suffix for rotated names; `when` was
  // upper-cased in the initializer, so "h" and "H" are the same.
  long long unit;
  if (when_ == "S") {
    unit = 1;
    suffix_ = "%Y-%m-%d_%H-%M-%S";
  } else if (when_ == "M") {
    unit = 60;
    suffix_ = "%Y-%m-%d_%H-%M";
  } else if (when_ == "H") {
    unit = 60 * 60;
    suffix_ = "%Y-%m-%d_%H";
  } else if (when_ == "D" || when_ == "MIDNIGHT") {
    unit = kDay;
    suffix_ = "%Y-%m-%d";
  } else if (when_.starts_with("W")) {
    unit = 7 * kDay;
    // A weekly `when` must be exactly W followed by one digit from 0 to 6, with 0 as Monday.
    if (when_.size() != 2)
      throw std::runtime_error(
          "You must specify a day for weekly rollover from 0 to 6 (0 is Monday): " + when_);
    if (when_[1] < '0' || when_[1] > '6')
      throw std::runtime_error("Invalid day specified for weekly rollover: " + when_);
    dayOfWeek_ = when_[1] - '0';
    suffix_ = "%Y-%m-%d";
  } else {
    throw std::runtime_error("Invalid rollover interval specified: " + when_);
  }
  // interval counts units: "M" with interval 5 gives 300 seconds.
  interval_ = unit * interval;
  // Builds the pattern that clean-up matches: "%Y-%m-%d" becomes "dddd-dd-dd", and every other
  // directive becomes two d's.
  for (std::size_t i = 0; i < suffix_.size(); ++i) {
    if (suffix_[i] == '%') {
      suffixShape_ += suffix_[i + 1] == 'Y' ? "dddd" : "dd";
      ++i;
    } else {
      suffixShape_ += suffix_[i];
    }
  }
  struct stat st {};
  // An existing file's modification time starts the schedule, so a restart does not push the next
  // rollover a full interval later; with no file, the current time is used.
  std::time_t base = ::stat(baseFilename_.c_str(), &st) == 0 ? st.st_mtime : now();
  rolloverAt_ = computeRollover(base);
  delay_ = delay;
  if (!delay_) file_.open(baseFilename_, mode_);
}

std::time_t TimedRotatingFileHandler::now() const {
  // Truncated to whole seconds toward the past; with no clock given, recordTime() supplies the
  // time.
  auto t = clock_ != nullptr ? clock_->wallNow() : recordTime();
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::tm TimedRotatingFileHandler::brokenDown(std::time_t t) const {
  std::tm tm{};
  if (utc_)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  return tm;
}

std::time_t TimedRotatingFileHandler::computeRollover(std::time_t currentTime) const {
  // For S, M, H and D the next rollover is just currentTime plus interval; MIDNIGHT and Wn instead
  // round up to the next midnight and ignore interval.
  std::time_t result = currentTime + interval_;
  if (when_ == "MIDNIGHT" || when_.starts_with("W")) {
    std::tm t = brokenDown(currentTime);
    // Seconds left until midnight: at 22:30:00, r = 86400 - 81000 = 5400.
    long long r = kDay - ((t.tm_hour * 60LL + t.tm_min) * 60 + t.tm_sec);
    result = currentTime + r;
    if (when_.starts_with("W")) {
      // tm_wday counts from Sunday; adding 6 mod 7 makes Monday 0 and Sunday 6.
      int day = (t.tm_wday + 6) % 7;  // Monday is 0
      if (day != dayOfWeek_) {
        // Tuesday (1) with W4 waits 4 - 1 = 3 days past the coming midnight; Saturday (5) with W1
        // waits 6 - 5 + 1 + 1 = 3.
        int daysToWait = day < dayOfWeek_ ? dayOfWeek_ - day : 6 - day + dayOfWeek_ + 1;
        std::time_t newRolloverAt = result + daysToWait * kDay;
        if (!utc_) {
          int dstNow = t.tm_isdst;
          int dstAtRollover = brokenDown(newRolloverAt).tm_isdst;
          // Across a DST change the instant moves an hour, so the rollover stays at local
          // midnight.
          if (dstNow != dstAtRollover) newRolloverAt += dstNow ? 3600 : -3600;
        }
        result = newRolloverAt;
      }
    }
  }
  return result;
}

// Lists the directory for names of the form base.suffix that fit suffixShape_, sorts them as text
// (date suffixes then run oldest first), and returns all but the newest backupCount.
std::vector<std::string> TimedRotatingFileHandler::filesToDelete() const {
  auto slash = baseFilename_.rfind('/');
  // A file directly under / keeps "/" as its directory instead of an empty string.
  std::string dir = baseFilename_.substr(0, slash == 0 ? 1 : slash);
  std::string prefix = baseFilename_.substr(slash + 1) + ".";
  std::vector<std::string> result;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (!name.starts_with(prefix)) continue;
      std::string_view suffix = name.substr(prefix.size());
      // The length must match and every 'd' must be a digit, so names such as app.log.1, or
      // suffixes with extra text, are never selected.
      if (suffix.size() != suffixShape_.size()) continue;
      bool match = true;
      for (std::size_t i = 0; i < suffix.size() && match; ++i)
        match = suffixShape_[i] == 'd' ? std::isdigit(static_cast<unsigned char>(suffix[i])) != 0
                                       : suffix[i] == suffixShape_[i];
      if (match) result.push_back(dir + "/" + std::string(name));
    }
    ::closedir(d);
  }
  std::sort(result.begin(), result.end());
  // With fewer files than backupCount nothing is deleted, and an equal count resizes to an empty
  // list.
  if (result.size() < static_cast<std::size_t>(backupCount_)) return {};
  result.resize(result.size() - backupCount_);
  return result;
}

void TimedRotatingFileHandler::doRollover() {
  file_.close();
  std::time_t currentTime = now();
  int dstNow = brokenDown(currentTime).tm_isdst;
  // The rotated file is named for the start of the period that just ended, not for the current
  // time.
  std::time_t t = rolloverAt_ - interval_;
  std::tm timeTuple = brokenDown(t);
  // If DST differs between now and that start, the name time moves an hour so the suffix shows the
  // local wall time.
  if (!utc_ && dstNow != timeTuple.tm_isdst) timeTuple = brokenDown(t + (dstNow ? 3600 : -3600));
  char suffix[64];
  std::strftime(suffix, sizeof suffix, suffix_.c_str(), &timeTuple);
  std::string dfn = baseFilename_ + "." + suffix;
  // An existing file with the same rotated name is replaced.
  if (exists(dfn)) std::remove(dfn.c_str());
  if (exists(baseFilename_)) std::rename(baseFilename_.c_str(), dfn.c_str());
  // Clean-up runs after the rename, so the file just rotated counts among those kept.
  if (backupCount_ > 0)
    for (const auto& old : filesToDelete()) std::remove(old.c_str());
  if (!delay_) file_.open(baseFilename_, mode_);
  std::time_t newRolloverAt = computeRollover(currentTime);
  while (newRolloverAt <= currentTime) newRolloverAt += interval_;
  if ((when_ == "MIDNIGHT" || when_.starts_with("W")) && !utc_) {
    int dstAtRollover = brokenDown(newRolloverAt).tm_isdst;
    if (dstNow != dstAtRollover) newRolloverAt += dstNow ? 3600 : -3600;
  }
  rolloverAt_ = newRolloverAt;
}

void TimedRotatingFileHandler::emit(const LogRecord& record) {
  // The check happens only on emit, so with no records no rollover happens, however late it is.
  if (now() >= rolloverAt_) doRollover();
  FileHandler::emit(record);
}

}  // namespace quonserver::logging
