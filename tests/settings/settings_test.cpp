// SPDX-License-Identifier: Apache-2.0
// The settings parser: each key good, missing, of the wrong type and out of range, with the
// exact message; the defaults; the first fault found when several keys are wrong; the warnings
// for likely slips; and the shipped samples.
#include "quonserver/settings/parse_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quonserver/state/configuration.h"
#include "quonserver/state/delay_value.h"

namespace quonserver::settings {
namespace {

using nlohmann::json;

// Passed as the file's path in almost every parse below, so each expected message is this path,
// then ": ", then the text about the key.
constexpr const char* kPath = "conf/q.json";

// Every required key with a sound value, and nothing optional.
json requiredOnly() {
  // Each case starts from this object and sets or removes one key, so the message that follows can
  // only come from that key. The delays sit inside their ranges (5 and 60 lie between 0.1 and
  // 86400), and "port" holds a string, so ExtraKey can check that an extra key leaves it as it
  // was.
  return {{"logging", {{"version", 1}}},
          {"server", "https://service.example.com"},
          {"refreshToken", "rt"},
          {"retryDelayStart", 5},
          {"retryDelayFactor", 2},
          {"retryDelayMax", 60},
          {"port", "spool"}};
}

// The message parseSettings throws, "accepted" when it throws nothing.
std::string messageOf(const json& file, const std::string& path = kPath) {
  // Only ConfigError is caught. Any other exception from parseSettings escapes, and gtest reports
  // it as a failure instead of a message.
  try {
    parseSettings(file, path);
  } catch (const ConfigError& e) {
    // what() holds the whole line, path prefix included. That is why callers compare it against
    // kPath + ": " + the key's text.
    return e.what();
  }
  // Reached only when parseSettings returns normally. A case that expects a refusal then fails
  // with this word where the message should be.
  return "accepted";
}

// One key set to one value (or removed), and the whole message that follows.
struct RefusedCase {
  // Used both as the gtest case name and by PrintTo, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  // A key of requiredOnly() to erase, or any key to set; every key erased in the table below is
  // one requiredOnly() holds.
  const char* key;
  // An optional is needed to tell removing the key apart from setting it to JSON null, which the
  // nullptr cases do.
  std::optional<json> value;  // nullopt: the key is removed
  std::string message;        // after "conf/q.json: "
};

// gtest calls this to show the parameter in failure output; printing the name stands in for the
// raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

// An empty fixture; it only gives the parameterised test its parameter type.
class Refused : public ::testing::TestWithParam<RefusedCase> {};

// Two checks on one parse: the exact text of the message, and which exception type carries it.
TEST_P(Refused, WithOneLineNamingTheFileAndTheKey) {
  const RefusedCase& c = GetParam();
  // A fresh copy per case, so a set or an erase never leaks into the next case.
  json file = requiredOnly();
  if (c.value)
    file[c.key] = *c.value;
  else
    file.erase(c.key);
  // For example, erasing "port" must give exactly "conf/q.json: missing key \"port\"", one line
  // naming the path and the key.
  EXPECT_EQ(messageOf(file), std::string(kPath) + ": " + c.message);
  // A missing key is the one error a host maps to its own lookup error, naming the key.
  try {
    // Parsed a second time to see the type, because messageOf caught the base type only.
    // MissingKeyError must be listed before ConfigError: it is caught as a ConfigError in
    // messageOf, so the base clause would take it if listed first. If nothing is thrown, neither
    // clause runs, and only the check above fails.
    parseSettings(file, kPath);
  } catch (const MissingKeyError& e) {
    // Only a removed key may raise MissingKeyError; a key that is present with a bad value must
    // not.
    EXPECT_FALSE(c.value.has_value());
    // key() gives the bare name, with no quotes and no path, for a host to use in its own lookup
    // error.
    EXPECT_EQ(e.key(), c.key);
  } catch (const ConfigError&) {
    // The general error is right only when the key was set to some value.
    EXPECT_TRUE(c.value.has_value());
  }
}

// Every length of time has its range, named whole in the message.
const std::string kStartRange =
    "key \"retryDelayStart\" must be a number of seconds from 0.1 to 86400";
// The two reconnect delays share a floor of 0.1 s and a ceiling of 86400 s. The cases test just
// outside these (0.09, 0.05, 86400.5, 86401) and far outside them (1e-300, 1e10, the largest
// uint64), and each gives the same range message.
const std::string kMaxRange = "key \"retryDelayMax\" must be a number of seconds from 0.1 to 86400";
// The poll interval's floor is a whole second, so 0.99 is refused while 1 and 2.5 are accepted
// below.
const std::string kPollRange = "key \"pollInterval\" must be a number of seconds from 1 to 86400";
// The grace period has no floor but "above 0": 0 is refused here and 0.001 is accepted below. The
// ceiling is inclusive, so 86400 passes and 86400.001 does not.
const std::string kGraceRange =
    "key \"stopGraceSeconds\" must be a number of seconds above 0, at most 86400";

const std::string kNotHttps =
    "key \"server\" must use https:// (plain http:// only to a loopback host)";

// Type faults name the JSON type found: a string, null, a boolean, a number, an object or an
// array. "maxDocumentBytes" gives one range message for zero, negatives, fractions and text alike.
// "metricsListen" quotes the value and then the reason after a second colon. The lambda names each
// case from its name field, so a failure reads as
// Keys/Refused.WithOneLineNamingTheFileAndTheKey/StartZero.
INSTANTIATE_TEST_SUITE_P(
    Keys, Refused,
    ::testing::Values(
        RefusedCase{"StartMissing", "retryDelayStart", std::nullopt,
                    "missing key \"retryDelayStart\""},
        RefusedCase{"StartText", "retryDelayStart", "5",
                    "key \"retryDelayStart\" must be a number, not a string"},
        RefusedCase{"StartZero", "retryDelayStart", 0, kStartRange},
        RefusedCase{"StartNegative", "retryDelayStart", -1, kStartRange},
        RefusedCase{"StartBelowItsFloor", "retryDelayStart", 0.09, kStartRange},
        RefusedCase{"StartTiny", "retryDelayStart", 1e-300, kStartRange},
        RefusedCase{"StartAboveADay", "retryDelayStart", 86400.5, kStartRange},
        RefusedCase{"StartPastTheClock", "retryDelayStart", 1e10, kStartRange},
        RefusedCase{"StartLargestInteger", "retryDelayStart",
                    json(std::numeric_limits<std::uint64_t>::max()), kStartRange},
        RefusedCase{"FactorMissing", "retryDelayFactor", std::nullopt,
                    "missing key \"retryDelayFactor\""},
        RefusedCase{"FactorNull", "retryDelayFactor", nullptr,
                    "key \"retryDelayFactor\" must be a number, not null"},
        RefusedCase{"FactorBoolean", "retryDelayFactor", true,
                    "key \"retryDelayFactor\" must be a number, not a boolean"},
        RefusedCase{"MaxMissing", "retryDelayMax", std::nullopt, "missing key \"retryDelayMax\""},
        RefusedCase{"MaxZero", "retryDelayMax", 0, kMaxRange},
        RefusedCase{"MaxNegative", "retryDelayMax", -0.5, kMaxRange},
        RefusedCase{"MaxBelowItsFloor", "retryDelayMax", 0.05, kMaxRange},
        RefusedCase{"MaxAboveADay", "retryDelayMax", 86401, kMaxRange},
        RefusedCase{"MaxPastTheClock", "retryDelayMax", 1e10, kMaxRange},
        RefusedCase{"MaxObject", "retryDelayMax", json::object(),
                    "key \"retryDelayMax\" must be a number, not an object"},
        RefusedCase{"ServerMissing", "server", std::nullopt, "missing key \"server\""},
        RefusedCase{"ServerNumber", "server", 8443,
                    "key \"server\" must be a string, not a number"},
        RefusedCase{"ServerPlainHttp", "server", "http://service.example.com", kNotHttps},
        RefusedCase{"ServerPlainHttpUpperCase", "server", "HTTP://user:pw@10.0.0.1:80/api",
                    kNotHttps},
        RefusedCase{"ServerLoopbackAsUserInfo", "server", "http://127.0.0.1@evil.example/",
                    kNotHttps},
        RefusedCase{"ServerLoopbackNameAsPrefix", "server", "http://localhost.evil.example/",
                    kNotHttps},
        // A slip in the URL is found at start, by the key, never at the first request.
        RefusedCase{"ServerLeadingSpace", "server", " https://service.example.com",
                    "key \"server\" must not begin or end with white space"},
        RefusedCase{"ServerTrailingNewline", "server", "https://service.example.com\n",
                    "key \"server\" must not begin or end with white space"},
        RefusedCase{"ServerFtp", "server", "ftp://service.example.com", kNotHttps},
        RefusedCase{"ServerHostAndPortOnly", "server", "localhost:8443", kNotHttps},
        RefusedCase{"ServerNoScheme", "server", "service.example.com",
                    "key \"server\" is not a URL (a bad character or %-escape)"},
        RefusedCase{"ServerBadEscape", "server", "https://service.example.com/%zz",
                    "key \"server\" is not a URL (a bad character or %-escape)"},
        RefusedCase{"ServerNoHost", "server", "https:///api",
                    "key \"server\" is not a URL with a host"},
        RefusedCase{"ServerBadPort", "server", "https://service.example.com:65536",
                    "key \"server\" has a port outside 1 to 65535"},
        RefusedCase{"LoggingMissing", "logging", std::nullopt, "missing key \"logging\""},
        RefusedCase{"LoggingArray", "logging", json::array(),
                    "key \"logging\" must be an object, not an array"},
        RefusedCase{"ListenNumber", "metricsListen", 9464,
                    "key \"metricsListen\" must be a string, not a number"},
        RefusedCase{"ListenWithoutPort", "metricsListen", "no port here",
                    "key \"metricsListen\" is not an address to listen on: \"no port here\": "
                    "expected host:port"},
        RefusedCase{"ListenPortTooLarge", "metricsListen", "127.0.0.1:65536",
                    "key \"metricsListen\" is not an address to listen on: \"127.0.0.1:65536\": "
                    "the port must be a number from 0 to 65535"},
        RefusedCase{"ListenBareIpv6", "metricsListen", "::1:9464",
                    "key \"metricsListen\" is not an address to listen on: \"::1:9464\": an IPv6 "
                    "address must be written in brackets, as [::1]:9464"},
        RefusedCase{"PollZero", "pollInterval", 0, kPollRange},
        RefusedCase{"PollNegative", "pollInterval", -0.5, kPollRange},
        RefusedCase{"PollBelowASecond", "pollInterval", 0.99, kPollRange},
        RefusedCase{"PollTiny", "pollInterval", 1e-300, kPollRange},
        RefusedCase{"PollAboveADay", "pollInterval", 86401, kPollRange},
        RefusedCase{"PollPastTheClock", "pollInterval", 1e10, kPollRange},
        RefusedCase{"PollText", "pollInterval", "5",
                    "key \"pollInterval\" must be a number, not a string"},
        RefusedCase{"PollBoolean", "pollInterval", true,
                    "key \"pollInterval\" must be a number, not a boolean"},
        RefusedCase{"PollNull", "pollInterval", nullptr,
                    "key \"pollInterval\" must be a number, not null"},
        RefusedCase{"PollArray", "pollInterval", json::array({1}),
                    "key \"pollInterval\" must be a number, not an array"},
        RefusedCase{"GraceZero", "stopGraceSeconds", 0, kGraceRange},
        RefusedCase{"GraceNegative", "stopGraceSeconds", -10, kGraceRange},
        RefusedCase{"GraceAboveADay", "stopGraceSeconds", 86400.001, kGraceRange},
        RefusedCase{"GracePastTheClock", "stopGraceSeconds", 1e10, kGraceRange},
        RefusedCase{"GraceText", "stopGraceSeconds", "30",
                    "key \"stopGraceSeconds\" must be a number, not a string"},
        RefusedCase{"GraceNull", "stopGraceSeconds", nullptr,
                    "key \"stopGraceSeconds\" must be a number, not null"},
        RefusedCase{"JitterAboveOne", "retryDelayJitter", 1.5,
                    "key \"retryDelayJitter\" must be a number from 0 to 1"},
        RefusedCase{"JitterNegative", "retryDelayJitter", -0.1,
                    "key \"retryDelayJitter\" must be a number from 0 to 1"},
        RefusedCase{"JitterText", "retryDelayJitter", "0.2",
                    "key \"retryDelayJitter\" must be a number, not a string"},
        RefusedCase{"JitterBoolean", "retryDelayJitter", true,
                    "key \"retryDelayJitter\" must be a number, not a boolean"},
        RefusedCase{"JournalEmpty", "journal", "", "key \"journal\" must not be empty"},
        RefusedCase{"JournalNumber", "journal", 42,
                    "key \"journal\" must be a string, not a number"},
        RefusedCase{"CapZero", "maxDocumentBytes", 0,
                    "key \"maxDocumentBytes\" must be a whole number of bytes above 0"},
        RefusedCase{"CapNegative", "maxDocumentBytes", -1,
                    "key \"maxDocumentBytes\" must be a whole number of bytes above 0"},
        RefusedCase{"CapFraction", "maxDocumentBytes", 1024.5,
                    "key \"maxDocumentBytes\" must be a whole number of bytes above 0"},
        RefusedCase{"CapText", "maxDocumentBytes", "1024",
                    "key \"maxDocumentBytes\" must be a whole number of bytes above 0"},
        RefusedCase{"TokenMissing", "refreshToken", std::nullopt, "missing key \"refreshToken\""},
        RefusedCase{"TokenNull", "refreshToken", nullptr,
                    "key \"refreshToken\" must be a string, not null"},
        RefusedCase{"ClientIdNumber", "clientId", 7,
                    "key \"clientId\" must be a string, not a number"},
        RefusedCase{"ClientSecretBoolean", "clientSecret", false,
                    "key \"clientSecret\" must be a string, not a boolean"},
        RefusedCase{"PortMissing", "port", std::nullopt, "missing key \"port\""}),
    [](const auto& info) { return std::string(info.param.name); });

// One key set to one sound value, and what the settings then hold.
struct AcceptedCase {
  // Used as the gtest case name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* key;
  // Assigned into requiredOnly(), replacing a required value or adding a key; "unused" in ExtraKey
  // is a key nothing else refers to.
  json value;
  // Gets the parse result and runs its own expectations, since each key lands in a different part
  // of the settings.
  std::function<void(const ParsedSettings&)> check;
};

// Prints only the name in failure output, because a std::function member cannot be shown usefully.
void PrintTo(const AcceptedCase& c, std::ostream* os) {
  *os << c.name;
}

// An empty fixture, giving the test its parameter type.
class Accepted : public ::testing::TestWithParam<AcceptedCase> {};

// A case passes when parsing does not throw and its check holds.
TEST_P(Accepted, AndGivenToItsPart) {
  json file = requiredOnly();
  // operator[] on an object adds a key that is absent, which is how the optional keys enter the
  // file.
  file[GetParam().key] = GetParam().value;
  // Called directly: a thrown ConfigError fails the test through gtest's own exception handling,
  // not through messageOf.
  GetParam().check(parseSettings(file, kPath));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Accepted,
    ::testing::Values(
        // The reconnect figures keep their JSON types: the delays shown are built from them.
        AcceptedCase{"StartInteger", "retryDelayStart", 10,
                     [](const ParsedSettings& s) {
                       // The integer 10 stays a JSON integer, not 10.0, so a delay built from it
                       // prints as the file wrote it.
                       EXPECT_TRUE(delayValue(s.push.retryDelayStart).is_number_integer());
                       EXPECT_EQ(delayValue(s.push.retryDelayStart), 10);
                     }},
        AcceptedCase{"FactorFraction", "retryDelayFactor", 1.5,
                     [](const ParsedSettings& s) {
                       // A fractional factor stays a JSON float.
                       EXPECT_TRUE(factorValue(s.push.retryDelayFactor).is_number_float());
                       EXPECT_EQ(factorValue(s.push.retryDelayFactor), 1.5);
                     }},
        AcceptedCase{"MaxWithExponent", "retryDelayMax", json::parse("3e2"),
                     [](const ParsedSettings& s) {
                       // The literal "3e2" parses as a float in nlohmann::json, and it is kept as
                       // one after the range check. Its dump is therefore "300.0", not "300".
                       EXPECT_TRUE(delayValue(s.push.retryDelayMax).is_number_float());
                       EXPECT_EQ(delayValue(s.push.retryDelayMax).dump(), "300.0");
                     }},
        AcceptedCase{
            "FactorBelowOne", "retryDelayFactor", 0.5,
            [](const ParsedSettings& s) { EXPECT_EQ(factorValue(s.push.retryDelayFactor), 0.5); }},
        AcceptedCase{"ServerWithPath", "server", "https://service.example.com/api/",
                     [](const ParsedSettings& s) {
                       // The server is stored as written, trailing slash included.
                       EXPECT_EQ(s.service.server, "https://service.example.com/api/");
                       // authUrl appends "/auth" with no joining of slashes, so "…/api/" becomes
                       // "…/api//auth".
                       EXPECT_EQ(s.service.authUrl(), "https://service.example.com/api//auth");
                     }},
        AcceptedCase{"ServerPlainHttpToLoopback", "server", "http://127.0.0.2:8080",
                     [](const ParsedSettings& s) {
                       EXPECT_EQ(s.service.authUrl(), "http://127.0.0.2:8080/auth");
                     }},
        AcceptedCase{
            "ServerPlainHttpToIpv6Loopback", "server", "http://[::1]:8080/",
            [](const ParsedSettings& s) { EXPECT_EQ(s.service.server, "http://[::1]:8080/"); }},
        AcceptedCase{
            "ServerPlainHttpToLocalhost", "server", "http://LocalHost",
            [](const ParsedSettings& s) { EXPECT_EQ(s.service.server, "http://LocalHost"); }},
        AcceptedCase{"Logging",
                     "logging",
                     {{"version", 1}, {"root", {{"level", "INFO"}}}},
                     [](const ParsedSettings& s) {
                       // The logging object is stored whole, with keys beyond "version" left as
                       // they were.
                       EXPECT_EQ(s.logging, json({{"version", 1}, {"root", {{"level", "INFO"}}}}));
                     }},
        AcceptedCase{
            "ListenIpv4", "metricsListen", "127.0.0.1:9464",
            [](const ParsedSettings& s) { EXPECT_EQ(s.ops.metricsListen, "127.0.0.1:9464"); }},
        AcceptedCase{"ListenIpv6AnyPort", "metricsListen", "[::1]:0",
                     [](const ParsedSettings& s) { EXPECT_EQ(s.ops.metricsListen, "[::1]:0"); }},
        AcceptedCase{
            "ListenByName", "metricsListen", "localhost:9464",
            [](const ParsedSettings& s) { EXPECT_EQ(s.ops.metricsListen, "localhost:9464"); }},
        // One spread for all three back-offs, each given its own copy; both ends are allowed.
        AcceptedCase{"JitterFraction", "retryDelayJitter", 0.2,
                     [](const ParsedSettings& s) {
                       // The single "retryDelayJitter" key fills all three parts; each holds its
                       // own copy of the value.
                       EXPECT_EQ(s.push.retryDelayJitter, 0.2);
                       EXPECT_EQ(s.service.retryDelayJitter, 0.2);
                       EXPECT_EQ(s.worker.retryDelayJitter, 0.2);
                     }},
        AcceptedCase{"JitterOne", "retryDelayJitter", 1,
                     [](const ParsedSettings& s) { EXPECT_EQ(s.worker.retryDelayJitter, 1.0); }},
        AcceptedCase{"JitterZero", "retryDelayJitter", 0,
                     [](const ParsedSettings& s) { EXPECT_EQ(s.push.retryDelayJitter, 0.0); }},
        AcceptedCase{
            "PollFraction", "pollInterval", 2.5,
            [](const ParsedSettings& s) { EXPECT_EQ(s.worker.pollInterval->count(), 2.5); }},
        // Both ends of every range are allowed.
        AcceptedCase{"PollFloor", "pollInterval", 1,
                     [](const ParsedSettings& s) { EXPECT_EQ(s.worker.pollInterval->count(), 1); }},
        AcceptedCase{
            "PollCeiling", "pollInterval", 86400,
            [](const ParsedSettings& s) { EXPECT_EQ(s.worker.pollInterval->count(), 86400); }},
        AcceptedCase{
            "StartFloor", "retryDelayStart", 0.1,
            [](const ParsedSettings& s) { EXPECT_EQ(delayValue(s.push.retryDelayStart), 0.1); }},
        AcceptedCase{
            "StartCeiling", "retryDelayStart", 86400,
            [](const ParsedSettings& s) { EXPECT_EQ(delayValue(s.push.retryDelayStart), 86400); }},
        AcceptedCase{
            "MaxFloor", "retryDelayMax", 0.1,
            [](const ParsedSettings& s) { EXPECT_EQ(delayValue(s.push.retryDelayMax), 0.1); }},
        AcceptedCase{
            "MaxCeiling", "retryDelayMax", 86400.0,
            [](const ParsedSettings& s) { EXPECT_EQ(delayValue(s.push.retryDelayMax), 86400.0); }},
        AcceptedCase{"GraceCeiling", "stopGraceSeconds", 86400,
                     [](const ParsedSettings& s) { EXPECT_EQ(s.ops.stopGrace->count(), 86400); }},
        AcceptedCase{"GraceShort", "stopGraceSeconds", 0.001,
                     [](const ParsedSettings& s) { EXPECT_EQ(s.ops.stopGrace->count(), 0.001); }},
        AcceptedCase{
            "PollInteger", "pollInterval", 3600,
            [](const ParsedSettings& s) { EXPECT_EQ(s.worker.pollInterval->count(), 3600); }},
        AcceptedCase{"GraceFraction", "stopGraceSeconds", 2.5,
                     [](const ParsedSettings& s) { EXPECT_EQ(s.ops.stopGrace->count(), 2.5); }},
        AcceptedCase{"Journal", "journal", "/var/lib/q/journal.sqlite",
                     [](const ParsedSettings& s) {
                       // The journal path is stored exactly as given, absolute here; the default
                       // checked later is relative.
                       EXPECT_EQ(s.journal.path, "/var/lib/q/journal.sqlite");
                     }},
        AcceptedCase{
            "Cap", "maxDocumentBytes", 268435456,
            [](const ParsedSettings& s) { EXPECT_EQ(s.journal.maxDocumentBytes, 268435456u); }},
        AcceptedCase{"ClientId", "clientId", "my-id",
                     [](const ParsedSettings& s) {
                       // Setting one credential leaves the other at its default, so the two keys
                       // are independent.
                       EXPECT_EQ(s.service.clientId, "my-id");
                       EXPECT_EQ(s.service.clientSecret, kDefaultClientSecret);
                     }},
        AcceptedCase{"ClientSecret", "clientSecret", "my-secret",
                     [](const ParsedSettings& s) {
                       // The reverse of the case above: the id keeps its default when only the
                       // secret is given.
                       EXPECT_EQ(s.service.clientId, kDefaultClientId);
                       EXPECT_EQ(s.service.clientSecret, "my-secret");
                     }},
        AcceptedCase{"Token", "refreshToken", "",
                     [](const ParsedSettings& s) { EXPECT_EQ(s.service.refreshToken, ""); }},
        // "port" is the sender's: any JSON value, unchanged.
        AcceptedCase{"PortObject",
                     "port",
                     {{"host", "printer"}, {"tries", {1, 2.5}}},
                     [](const ParsedSettings& s) {
                       // The nested object comes through unchanged, array and all, because "port"
                       // is not checked by the parser.
                       EXPECT_EQ(s.senderPort,
                                 json::parse(R"({"host":"printer","tries":[1,2.5]})"));
                     }},
        AcceptedCase{"PortNull", "port", nullptr,
                     [](const ParsedSettings& s) { EXPECT_TRUE(s.senderPort.is_null()); }},
        AcceptedCase{"ExtraKey",
                     "unused",
                     {{"deep", true}},
                     [](const ParsedSettings& s) { EXPECT_EQ(s.senderPort, "spool"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// requiredOnly() carries none of the optional keys, so every value checked after the required ones
// is a default.
TEST(Settings, OptionalKeysHaveTheirDefaults) {
  const Settings s = parseSettings(requiredOnly(), kPath);
  EXPECT_EQ(s.service.server, "https://service.example.com");
  EXPECT_EQ(s.service.refreshToken, "rt");
  EXPECT_EQ(s.service.clientId, kDefaultClientId);
  EXPECT_EQ(s.service.clientSecret, kDefaultClientSecret);
  // Only the lengths of the default credentials are fixed here, 36 characters each, not their
  // text.
  EXPECT_EQ(kDefaultClientId.size(), 36u);
  EXPECT_EQ(kDefaultClientSecret.size(), 36u);
  EXPECT_EQ(s.journal.path, "state/journal.sqlite");
  // 0 can only be this default, because a 0 given in the file is refused (see CapZero).
  EXPECT_EQ(s.journal.maxDocumentBytes, 0u);
  EXPECT_EQ(s.worker.pollInterval, std::nullopt);
  EXPECT_EQ(s.ops.metricsListen, std::nullopt);
  EXPECT_EQ(s.ops.stopGrace, std::nullopt);
  // Exact delays unless a spread is asked for.
  EXPECT_EQ(s.push.retryDelayJitter + s.service.retryDelayJitter + s.worker.retryDelayJitter, 0);
}

// Keys are checked in a fixed order and the first fault is the one reported: the reconnect
// figures, the server, the logging section, then the rest.
TEST(Settings, TheFirstFaultInCheckingOrderIsReported) {
  // "set" is merged over requiredOnly(), then each key in "removed" is erased, so one case can
  // both break and remove keys.
  struct Case {
    json set;
    std::vector<std::string> removed;
    std::string message;
  };
  // Each pair shows which of two faults is checked first. The factor beats the max, the start
  // beats the server, the server beats the missing "logging", and "logging" beats the poll
  // interval. The poll interval comes before the journal, "maxDocumentBytes" before the missing
  // "refreshToken", and "refreshToken" before the missing "port", so those two are checked last.
  const Case cases[] = {
      {{{"retryDelayMax", 0}, {"retryDelayFactor", "2"}},
       {},
       "key \"retryDelayFactor\" must be a number, not a string"},
      {{{"server", "http://x.example"}, {"retryDelayStart", 0}}, {}, kStartRange},
      {{{"server", 1}}, {"logging"}, "key \"server\" must be a string, not a number"},
      {{{"pollInterval", 0}, {"logging", 1}},
       {},
       "key \"logging\" must be an object, not a number"},
      {{{"journal", ""}, {"pollInterval", 0}}, {"port", "refreshToken"}, kPollRange},
      {{{"maxDocumentBytes", 0}},
       {"port", "refreshToken"},
       "key \"maxDocumentBytes\" must be a whole number of bytes above 0"},
      {json::object(), {"port", "refreshToken"}, "missing key \"refreshToken\""},
  };
  for (const auto& c : cases) {
    json file = requiredOnly();
    // update overwrites top-level keys already present and adds the others. Case 3 relies on this
    // to replace "server".
    file.update(c.set);
    // Erasing after update means a key named in both lists ends up removed.
    for (const auto& key : c.removed) file.erase(key);
    // The loop has no SCOPED_TRACE, so the dump of the set keys tells which case failed.
    EXPECT_EQ(messageOf(file), std::string(kPath) + ": " + c.message) << c.set.dump();
  }
}

// With an empty path, the word "configuration" takes the place of the path in the message.
TEST(Settings, AFileWithoutAPathIsNamedConfiguration) {
  json file = requiredOnly();
  // Removing "port" gives a known fault, so only the prefix is under test.
  file.erase("port");
  EXPECT_EQ(messageOf(file, ""), "configuration: missing key \"port\"");
}

// Settings that work but are likely slips get one warning each, naming the file, the key and
// the value; sound ones none.
TEST(Settings, WarnsOfAShrinkingFactorAndACeilingBelowTheStart) {
  // Each case gives start, factor and ceiling, and lists the warnings expected, in order.
  struct Case {
    double start, factor, ceiling;
    std::vector<std::string> warnings;
  };
  const std::string factorBelowOne =
      "c.json: key \"retryDelayFactor\" is 0.5, below 1: the reconnect delay shrinks after each "
      "failed or lost connection, down to 0.5 s";
  // The Case fields are doubles, so 4 and 8 reach the JSON as floats. That is why the message
  // prints them as "4.0" and "8.0".
  const std::string ceilingBelowStart =
      "c.json: key \"retryDelayMax\" is 4.0, below \"retryDelayStart\" (8.0): every reconnect "
      "delay after a failed or lost connection is at most 4.0 s";
  // A factor of exactly 1 and a ceiling equal to the start give nothing, so both checks use a
  // strict "below". When both slips occur, the factor's warning comes first, and the order matters
  // because whole vectors are compared.
  const Case cases[] = {
      {8, 2, 60, {}},
      {8, 1, 8, {}},  // a factor of 1 and a ceiling equal to the start are no slips
      {8, 0.5, 60, {factorBelowOne}},
      {8, 2, 4, {ceilingBelowStart}},
      {8, 0.5, 4, {factorBelowOne, ceilingBelowStart}},
  };
  for (const auto& c : cases) {
    // std::to_string prints doubles with six decimals, so a failing case is labelled like
    // "0.500000 4.000000".
    SCOPED_TRACE(std::to_string(c.factor) + " " + std::to_string(c.ceiling));
    json file = requiredOnly();
    file["retryDelayStart"] = c.start;
    file["retryDelayFactor"] = c.factor;
    file["retryDelayMax"] = c.ceiling;
    // settingsWarnings reads already-parsed settings and takes the path apart from them, for the
    // message prefix.
    EXPECT_EQ(settingsWarnings(parseSettings(file, "c.json"), "c.json"), c.warnings);
  }
}

// Health and metrics served on an address other than loopback get one warning naming it:
// /healthz names the jobs under way. On loopback, by address or by name, none.
TEST(Settings, WarnsOfHealthServedBeyondLoopback) {
  // The value is quoted as given, port included.
  const auto warning = [](const std::string& listen) {
    return "c.json: key \"metricsListen\" is \"" + listen +
           "\", not a loopback address: /healthz and /metrics, which name the jobs under way, "
           "answer anyone on the network who can reach it";
  };
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"0.0.0.0:9464", {warning("0.0.0.0:9464")}},
      {"[::]:9464", {warning("[::]:9464")}},
      {"192.0.2.7:0", {warning("192.0.2.7:0")}},
      {"127.0.0.1:9464", {}},
      {"127.3.0.1:9464", {}},
      {"[::1]:0", {}},
      {"localhost:9464", {}},
  };
  for (const auto& [listen, warnings] : cases) {
    SCOPED_TRACE(listen);
    json file = requiredOnly();
    file["metricsListen"] = listen;
    // An empty vector means no warning at all for that address.
    EXPECT_EQ(settingsWarnings(parseSettings(file, "c.json"), "c.json"), warnings);
  }
}

// The shipped samples must stay loadable; the operations sample is the plain one with both
// operations keys set to values the relay accepts.
TEST(Settings, ShippedSamplesAreAccepted) {
  // Reads the two sample files from the source tree named by QUON_SOURCE_DIR, not from copies made
  // for the test.
  Configuration plain, withOps;
  plain.load(std::string(QUON_SOURCE_DIR) + "/conf/quonserver.json");
  withOps.load(std::string(QUON_SOURCE_DIR) + "/conf/quonserver.operations.json");
  // The path from the Configuration is passed on, so any message would name the real sample file.
  const ParsedSettings s = parseSettings(plain.json(), plain.path());
  // value() falls back to 0 when "version" is absent, so a sample without it fails this check.
  EXPECT_EQ(s.logging.value("version", 0), 1);
  EXPECT_TRUE(s.service.server.starts_with("https://"));
  EXPECT_FALSE(s.service.refreshToken.empty());
  EXPECT_EQ(s.senderPort, "spool");
  EXPECT_EQ(s.worker.pollInterval, std::nullopt);
  EXPECT_EQ(s.ops.metricsListen, std::nullopt);
  // The plain sample must parse without any warning.
  EXPECT_TRUE(settingsWarnings(s, plain.path()).empty());

  const Settings ops = parseSettings(withOps.json(), withOps.path());
  // The operations sample sets the poll interval to 300 s.
  EXPECT_EQ(ops.worker.pollInterval->count(), 300);
  EXPECT_EQ(ops.ops.metricsListen, "127.0.0.1:9464");
  // Removing the two operations keys must leave exactly the plain sample. Any other difference
  // between the two files fails here.
  json rest = withOps.json();
  rest.erase("pollInterval");
  rest.erase("metricsListen");
  EXPECT_EQ(rest, plain.json());
}

}  // namespace
}  // namespace quonserver::settings
