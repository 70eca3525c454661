// SPDX-License-Identifier: Apache-2.0
// The worker with the real client over loopback HTTPS against replies built to exhaust it: each
// hostile reply comes in front of a good job, which must still be delivered, while the bad one
// fails with its record within its bound, and the process's own memory stays flat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quonserver/service/beast_transport.h"
#include "quonserver/service/service_requester.h"
#include "quonserver/state/module_state.h"
#include "quonserver/time/simulated_time.h"
#include "quonserver/time/system_time.h"
#include "quonserver/worker/quon_thread.h"
#include "tests/service/scripted_https_server.h"
#include "tests/support/recording_handler.h"
#include "tests/support/temp_dir.h"
#include "tests/support/worker_fakes.h"

namespace quonserver::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using wire::ReceivedRequest;
using wire::ScriptedHttpsServer;
using wire::ScriptedReply;
using wire::TestPki;

constexpr std::size_t kMiB = std::size_t{1} << 20;

#ifdef QUON_SANITIZED
// Sanitizers make every byte cost many times more and keep shadow memory: smaller, and the
// memory bound is not checked.
constexpr std::size_t kLargeDocument = 64 * kMiB;
constexpr bool kCheckMemory = false;
#else
constexpr std::size_t kLargeDocument = 1024 * kMiB;
constexpr bool kCheckMemory = true;
#endif
// What the relay's own memory may reach whatever the size of what it is sent.
constexpr std::size_t kAnonBound = 64 * kMiB;

std::size_t statusValue(const char* name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name, 0) == 0) return std::stoull(line.substr(std::strlen(name))) * 1024;
  }
  return 0;
}

// The highest RssAnon seen while it runs, sampled every millisecond.
class AnonPeak {
 public:
  AnonPeak()
      : sampler_([this] {
          while (!stop_) {
            peak_ = std::max<std::size_t>(peak_, statusValue("RssAnon:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~AnonPeak() { stopped(); }
  std::size_t stopped() {
    if (sampler_.joinable()) {
      stop_ = true;
      sampler_.join();
    }
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread sampler_;
};

// `total` zero bytes, gzip-compressed piece by piece: a few hundred KiB.
std::string gzipOfZeros(std::size_t total) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  const std::string zeros(kMiB, '\0');
  std::string out;
  char buffer[64 * 1024];
  for (std::size_t fed = 0; fed <= total; fed += kMiB) {
    const bool last = fed == total;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = last ? 0 : static_cast<uInt>(kMiB);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

// Piece n of a large document: 1 MiB of one letter, the letter changing with n.
std::string documentPiece(std::size_t n) {
  return std::string(kMiB, static_cast<char>('a' + n % 26));
}

// A chunked reply made of the given pieces, each sent as its own chunk.
ScriptedReply streamed(std::function<std::string(std::size_t)> pieces,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedReply reply;
  reply.headers = std::move(headers);
  reply.pieces = std::move(pieces);
  return reply;
}

// 512 MiB of zeros as a gzip-encoded chunked reply of 64 KiB chunks (compressed once per run).
ScriptedReply gzipBombOf512MiB() {
  static const std::string bomb = gzipOfZeros(512 * kMiB);
  return streamed(
      [](std::size_t n) {
        const std::size_t piece = 64 * 1024;
        return n * piece < bomb.size() ? bomb.substr(n * piece, piece) : std::string();
      },
      {{"Content-Encoding", "gzip"}});
}

// A job list: "[", then `fillerMiB` MiB of empty objects, then the jobs given, then "]".
ScriptedReply listOfEmptyObjects(std::size_t fillerMiB, std::string jobs) {
  return streamed([fillerMiB, jobs](std::size_t n) -> std::string {
    if (n == 0) return "[";
    if (n <= fillerMiB) {
      std::string piece;
      piece.reserve(kMiB);
      while (piece.size() + 3 <= kMiB) piece += "{},";
      return piece;
    }
    if (n == fillerMiB + 1) return jobs + "]";
    return "";
  });
}

const std::string kGoodJob = R"({"id": "good", "href": "/doc/good"})";
const std::string kBadJob = R"({"id": "bad", "href": "/doc/bad"})";

// The sender: records each hand-over with the document's size, and how many files of the
// download folder the process has open or mapped while the sender has the document.
struct HandOver {
  std::string jobId;
  std::size_t size;
  bool wellFormed;  // the pieces of a large document in order, or the good document
  std::size_t openDownloads;
};

// Open handles and mappings of files in `folder`.
std::size_t openFileCount(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    n += !ec && target.rfind(folder.string() + "/", 0) == 0;
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    n += line.find(folder.string() + "/") != std::string::npos;
  }
  return n;
}

class RecordingSender : public Sender {
 public:
  RecordingSender(std::vector<HandOver>& handOvers, std::filesystem::path folder)
      : handOvers_(handOvers), folder_(std::move(folder)) {}
  void processPdf(std::string_view document, std::string_view jobId) override {
    bool wellFormed = document == "%PDF good";
    if (!wellFormed && document.size() % kMiB == 0) {
      wellFormed = true;
      for (std::size_t at = 0; at < document.size(); at += kMiB / 2) {
        wellFormed &= document[at] == static_cast<char>('a' + (at / kMiB) % 26);
      }
    }
    handOvers_.push_back({std::string(jobId), document.size(), wellFormed, openFileCount(folder_)});
  }
  void deactivate() override {}

 private:
  std::vector<HandOver>& handOvers_;
  std::filesystem::path folder_;
};

struct HostileCase {
  const char* name;
  std::size_t maxDocumentBytes;                       // 0: none
  std::function<std::vector<ScriptedReply>()> lists;  // then "[]"
  std::function<ScriptedReply()> badDocument;
  std::vector<std::string> errors;  // "PORT" stands for the server's port; skips not included
  std::vector<std::string> delivered;
  std::size_t skipRecords = 0;  // "Skipping job ..." records
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

const char* kFailedList =
    "Job list pass failed while fetching the job list: https://127.0.0.1:PORT/quonJobList: "
    "reply larger than 16777216 bytes once decoded; next pass in 10 s";

std::vector<HostileCase> hostileCases() {
  const auto badThenGood = [] {
    return std::vector<ScriptedReply>{{200, "[" + kBadJob + ", " + kGoodJob + "]"}};
  };
  return {
      {"ChunkedDocumentWithoutLength",
       0,
       badThenGood,
       [] {
         return streamed([](std::size_t n) {
           return n < kLargeDocument / kMiB ? documentPiece(n) : std::string();
         });
       },
       {},
       {"\"bad\"", "\"good\""}},
      {"GzipBombPastMaxDocumentBytes",
       16 * kMiB,
       badThenGood,
       gzipBombOf512MiB,
       {"Job \"bad\" failed, it stays listed for a later pass: https://127.0.0.1:PORT/doc/bad: "
        "document larger than 16777216 bytes once decoded"},
       {"\"good\""}},
      // Without a cap, a bomb is told from a document by how far and how much it inflates:
      // it stops past 64 MiB, and the state folder never holds the 512 MiB.
      {"GzipBombWithoutMaxDocumentBytes",
       0,
       badThenGood,
       gzipBombOf512MiB,
       {"Job \"bad\" failed, it stays listed for a later pass: https://127.0.0.1:PORT/doc/bad: "
        "document inflates past 67108864 bytes at more than 100 times its compressed size: "
        "refused as a compression bomb (\"maxDocumentBytes\" set lets it grow to that cap "
        "instead)"},
       {"\"good\""}},
      {"ListPastTheReplyCap",
       0,
       [] {
         return std::vector<ScriptedReply>{listOfEmptyObjects(60, kGoodJob),
                                           {200, "[" + kGoodJob + "]"}};
       },
       nullptr,
       {kFailedList},
       {"\"good\""}},
      {"ListJustBelowTheReplyCap",
       0,
       [] { return std::vector<ScriptedReply>{listOfEmptyObjects(15, kGoodJob)}; },
       nullptr,
       // Each empty object is a job without an id: 20 records, then one summary.
       {"5242855 more jobs in this pass were skipped or failed; their records are left out"},
       {"\"good\""},
       20},
  };
}

class HostileReplies : public ::testing::TestWithParam<HostileCase> {
 protected:
  static void SetUpTestSuite() {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    pki = new TestPki();
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }

  ScriptedReply answer(const ReceivedRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::lock_guard lock(mutex);
    if (path == "/auth") return {200, R"({"access_token":"tok","expires_in":3600})"};
    if (path == "/updjob") return {200, R"({"ok":true})"};
    if (path == "/doc/good") return {200, "%PDF good"};
    if (path == "/doc/bad") return GetParam().badDocument();
    if (path == "/quonJobList") {
      if (lists.empty()) return {200, "[]"};
      ScriptedReply next = std::move(lists.front());
      lists.erase(lists.begin());
      return next;
    }
    return {404, "no such path"};
  }

  static TestPki* pki;
  std::mutex mutex;
  std::vector<ScriptedReply> lists;
};

TestPki* HostileReplies::pki = nullptr;

TEST_P(HostileReplies, TheBadOneFailsWithinItsBoundAndTheGoodOneIsDelivered) {
  const HostileCase& c = GetParam();
  lists = c.lists();
  ScriptedHttpsServer server(*pki, [this](const ReceivedRequest& r) { return answer(r); });
  quonserver::testing::TempDir state;
  ModuleState module;
  module.cacertPath = pki->caFile().string();
  quonserver::testing::RecordLogs logs(*module.logger);
  quonserver::time::SystemTime systemTime;
  // Pauses are skipped; the first idle wait ends the test's worker.
  quonserver::time::SimulatedTime clock;
  clock.skipAhead({.onPause = [](quonserver::time::Seconds) {},
                   .onWait = [](auto, const auto&) { throw quonserver::testing::EndOfScript{}; }});
  ServiceRequester requester(module, server.url() + "/auth", "cid", "csecret", "rtok",
                             std::make_unique<BeastTransport>(systemTime), clock);
  requester.getAccessToken();

  std::vector<HandOver> handOvers;
  WorkerDependencies deps;
  deps.makeSender = [&](const nlohmann::json&) -> std::unique_ptr<Sender> {
    return std::make_unique<RecordingSender>(handOvers, state.path());
  };
  deps.time = &clock;
  deps.requestStop = [](int) {};
  deps.downloads =
      std::make_shared<const DownloadFolder>(state.path().string(), c.maxDocumentBytes);

  const std::size_t before = statusValue("RssAnon:");
  AnonPeak peak;
  EXPECT_THROW(QuonThread(module, requester, deps), quonserver::testing::EndOfScript);
  const std::size_t highest = peak.stopped();

  std::vector<std::string> delivered;
  for (const HandOver& h : handOvers) {
    delivered.push_back(h.jobId);
    EXPECT_TRUE(h.wellFormed) << h.jobId << " arrived with other bytes";
    // Only a document larger than the buffer it arrives in needs a file.
    EXPECT_EQ(h.openDownloads, h.size > kBodyInMemoryUpTo ? 1u : 0u)
        << h.jobId
        << ": a large document not mapped from the state folder, or a small one in a file";
    if (h.jobId == "\"bad\"") {
      EXPECT_EQ(h.size, kLargeDocument);
    }
  }
  EXPECT_EQ(delivered, c.delivered);
  std::vector<std::string> errors;
  std::size_t skipRecords = 0;
  for (const std::string& e : logs->messagesAt(logging::ERROR)) {
    if (e.rfind("Skipping job", 0) == 0) {
      EXPECT_EQ(e, "Skipping job " + std::to_string(++skipRecords) +
                       " of 5242876 in the job list: it has no \"id\": {}");
    } else {
      errors.push_back(e);
    }
  }
  EXPECT_EQ(skipRecords, c.skipRecords);
  std::vector<std::string> expected;
  for (std::string e : c.errors) {
    if (auto port = e.find("PORT"); port != std::string::npos)
      e.replace(port, 4, std::to_string(server.port()));
    expected.push_back(e);
  }
  EXPECT_EQ(errors, expected);
  // Nothing of a document outlives its job.
  EXPECT_EQ(openFileCount(state.path()), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(state.path()));
  if (kCheckMemory) {
    EXPECT_LT(highest, kAnonBound) << "peak RssAnon, from " << before << " before";
    // What a large list took is given back.
    EXPECT_LT(statusValue("RssAnon:"), before + 16 * kMiB) << "RssAnon after, from " << before;
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, HostileReplies, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quonserver::service
