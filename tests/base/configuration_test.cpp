// Configuration lookups: missing keys and wrong types name the file and the key; values keep
// their JSON types; the OAuth client identity has built-in defaults the file can override.
#include <gtest/gtest.h>

#include "quonserver/configuration.h"
#include "tests/support/temp_dir.h"

namespace quonserver {
namespace {

using testing::TempDir;

// Each test gets a fresh TempDir and Configuration. Every call to load writes x.json, so a second
// call in the same test replaces the first file's text before loading it again.
class ConfigurationTest : public ::testing::Test {
 protected:
  // Loads `text` from a file named x.json and returns its path.
  std::string load(const std::string& text) {
    auto path = dir_.write("x.json", text);
    config.load(path);
    // The returned path is what lookup errors put before their message, followed by ": ".
    return path;
  }
  TempDir dir_;
  Configuration config;
};

// Runs f and returns the text of the ConfigError it throws. Other exceptions propagate. If f
// returns normally, the sentinel string makes the caller's EXPECT_EQ fail and show a readable
// value.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "(no ConfigError)";
}

// 3e2 is written with an exponent, so it stays a float even though its value, 300, is whole.
// number() therefore does not turn whole values into integers.
TEST_F(ConfigurationTest, NumbersKeepTheirJsonTypes) {
  load(R"({"retryDelayStart": 10, "retryDelayFactor": 1.5, "retryDelayMax": 3e2})");
  EXPECT_TRUE(config.number("retryDelayStart").is_number_integer());
  EXPECT_EQ(config.number("retryDelayStart").get<long>(), 10);
  EXPECT_TRUE(config.number("retryDelayFactor").is_number_float());
  EXPECT_DOUBLE_EQ(config.number("retryDelayFactor").get<double>(), 1.5);
  EXPECT_TRUE(config.number("retryDelayMax").is_number_float());
  EXPECT_DOUBLE_EQ(config.number("retryDelayMax").get<double>(), 300.0);
}

struct LookupCase {
  std::string what;
  std::function<void()> lookup;
  // The expected text without the path prefix, which the test adds itself.
  std::string message;  // after "<path>: "
};

TEST_F(ConfigurationTest, LookupErrorsNameFileAndKey) {
  // Each key holds one wrong JSON kind: 8443 is a number, null, [] is an array, "10" is a string,
  // true is a boolean and 7 is a number. Each case therefore hits one type name.
  auto path = load(R"({"server": 8443, "refreshToken": null, "logging": [],
                       "retryDelayStart": "10", "retryDelayMax": true, "clientId": 7})");
  const LookupCase cases[] = {
      {"missing", [this] { config.value("retryDelayFactor"); }, "missing key \"retryDelayFactor\""},
      {"missing string", [this] { config.string("port"); }, "missing key \"port\""},
      {"number as string", [this] { config.string("server"); },
       "key \"server\" must be a string, not a number"},
      {"null as string", [this] { config.string("refreshToken"); },
       "key \"refreshToken\" must be a string, not null"},
      {"array as object", [this] { config.object("logging"); },
       "key \"logging\" must be an object, not an array"},
      {"string as number", [this] { config.number("retryDelayStart"); },
       "key \"retryDelayStart\" must be a number, not a string"},
      {"boolean as number", [this] { config.number("retryDelayMax"); },
       "key \"retryDelayMax\" must be a number, not a boolean"},
      {"optional key of the wrong type", [this] { config.clientId(); },
       "key \"clientId\" must be a string, not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For example, the first case expects "<tempdir>/x.json: missing key \"retryDelayFactor\"".
    EXPECT_EQ(messageOf(c.lookup), path + ": " + c.message);
  }
}

TEST_F(ConfigurationTest, AnyJsonValueIsReturnedUnchanged) {
  // A nested object holding both an integer and a float comes back equal to its parsed form. The
  // "unused" key is present but is never read.
  load(R"({"port": {"host": "printer", "tries": [1, 2.5]}, "unused": {"deep": true}})");
  EXPECT_EQ(config.value("port"),
            nlohmann::json::parse(R"({"host": "printer", "tries": [1, 2.5]})"));
}

TEST_F(ConfigurationTest, ClientIdentityDefaultsAndOverrides) {
  load(R"({"server": "https://x"})");
  // The first file has neither client key, so both lookups fall back to the built-in constants.
  EXPECT_EQ(config.clientId(), kDefaultClientId);
  EXPECT_EQ(config.clientSecret(), kDefaultClientSecret);
  EXPECT_EQ(kDefaultClientId.size(), 36u);
  EXPECT_EQ(kDefaultClientSecret.size(), 36u);

  // Reloading replaces the whole configuration, so the same object now returns the file's values.
  load(R"({"clientId": "my-id", "clientSecret": "my-secret"})");
  EXPECT_EQ(config.clientId(), "my-id");
  EXPECT_EQ(config.clientSecret(), "my-secret");
}

TEST_F(ConfigurationTest, FailedLoadKeepsThePreviousConfiguration) {
  auto good = load(R"({"server": "https://x"})");
  // "{" is truncated JSON, so it cannot be parsed.
  auto bad = dir_.write("bad.json", "{");
  EXPECT_THROW(config.load(bad), ConfigError);
  // After the throw, both the path and the values are still those of the good load.
  EXPECT_EQ(config.path(), good);
  EXPECT_EQ(config.string("server"), "https://x");
}

TEST_F(ConfigurationTest, LookupBeforeLoadingIsAnError) {
  // No file has been loaded yet, so the message carries no path prefix.
  EXPECT_EQ(messageOf([this] { config.value("server"); }),
            "no configuration loaded, cannot read key \"server\"");
}

// Settings that work but are likely slips pass the start-up check with one warning each,
// naming the file, the key and the value; sound ones pass without any.
TEST_F(ConfigurationTest, StartupCheckWarnsOfAShrinkingFactorAndACeilingBelowTheStart) {
  struct Case {
    double start, factor, ceiling;
    std::vector<std::string> warnings;
  };
  const std::string factorBelowOne =
      "c.json: key \"retryDelayFactor\" is 0.5, below 1: the reconnect delay shrinks after each "
      "failed or lost connection, down to 0.5 s";
  const std::string ceilingBelowStart =
      "c.json: key \"retryDelayMax\" is 4.0, below \"retryDelayStart\" (8.0): every reconnect "
      "delay after a failed or lost connection is at most 4.0 s";
  const Case cases[] = {
      {8, 2, 60, {}},
      {8, 1, 8, {}},  // a factor of 1 and a ceiling equal to the start are no slips
      {8, 0.5, 60, {factorBelowOne}},
      {8, 2, 4, {ceilingBelowStart}},
      {8, 0.5, 4, {factorBelowOne, ceilingBelowStart}},
  };
  for (const auto& c : cases) {
    // The start is 8 in every case, so only the factor and ceiling identify the case.
    SCOPED_TRACE(std::to_string(c.factor) + " " + std::to_string(c.ceiling));
    // Built directly from a JSON object and the name "c.json", with no file on disk. That name
    // becomes the prefix of each warning.
    Configuration checked({{"server", "https://service.example.com"},
                           {"retryDelayStart", c.start},
                           {"retryDelayFactor", c.factor},
                           {"retryDelayMax", c.ceiling}},
                          "c.json");
    // The last case fixes the order: the factor warning comes before the ceiling warning.
    EXPECT_EQ(checked.checkStartupKeys(), c.warnings);
  }
}

// The shipped sample must stay loadable and carry every key the relay reads, with its type.
TEST_F(ConfigurationTest, ShippedSampleHasEveryKey) {
  config.load(std::string(QUON_SOURCE_DIR) + "/conf/quonserver.json");
  // value("version", 0) yields 0 when the key is absent, so a missing version fails this
  // comparison instead of throwing.
  EXPECT_EQ(config.object("logging").value("version", 0), 1);
  EXPECT_TRUE(config.string("server").starts_with("https://"));
  EXPECT_FALSE(config.string("refreshToken").empty());
  for (const char* key : {"retryDelayStart", "retryDelayFactor", "retryDelayMax"}) {
    EXPECT_NO_THROW(config.number(key)) << key;
  }
  EXPECT_EQ(config.value("port"), "spool");
}

}  // namespace
}  // namespace quonserver
