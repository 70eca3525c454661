// SPDX-License-Identifier: Apache-2.0
// The reference sender plug-in, loaded from the build as the relay loads it: spool-folder
// delivery that never shows a partial file, names files by job and owns its folder, its
// crash-test hooks, TCP delivery to loopback peers, refused values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "plugins/folder_spool.h"
#include "plugins/tcp_delivery.h"
#include "plugins/unique_fd.h"
#include "quonserver/sender/quon_sender.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quonserver {
namespace {

using senders::UniqueFd;
using testing::readFile;
using testing::TempDir;
namespace fs = std::filesystem;

std::shared_ptr<const SenderModule> referenceModule() {
  static auto module = SenderModule::load(std::string(QUON_PLUGIN_DIR) + "/quonpush2.so");
  return module;
}

std::string pluginMessageOf(const nlohmann::json& port,
                            const std::function<void(QUONSender&)>& use = {}) {
  try {
    QUONSender sender(referenceModule(), port);
    if (use) use(sender);
  } catch (const SenderError& e) {
    return e.pluginMessage();
  }
  return "(no error)";
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string document(size_t size, char seed) {
  std::string d(size, '\0');
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<char>(seed + i * 7);
  return d;
}

// Counts the names that arrived in `folder` by rename, and non-hidden names created in place.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd_ || inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      throw std::runtime_error("cannot watch " + folder.string());
    }
  }
  void collect() {
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n;
    while ((n = read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        std::string name = event->len ? event->name : "";
        if (event->mask & IN_MOVED_TO) renamedIn.push_back(name);
        if ((event->mask & IN_CREATE) && !name.starts_with(".")) createdInPlace.push_back(name);
        p += sizeof(inotify_event) + event->len;
      }
    }
  }
  std::vector<std::string> createdInPlace, renamedIn;

 private:
  UniqueFd fd_;
};

TEST(ReferenceSenderFolder, DocumentsAppearWholeUnderTheirJobsNames) {
  TempDir spool;
  FolderWatch watch(spool.path());
  const std::vector<std::pair<std::string, std::string>> jobs = {
      {"\"job-1\"", document(3 << 20, 'a')},
      {"2", std::string("%PDF\0x", 6)},
      {"\"job-3\"", document(1000, 'z')}};
  QUONSender sender(referenceModule(), spool.path().string());
  for (const auto& [id, d] : jobs) sender.processPdf(d, id);
  sender.deactivate();

  // Finished names only ever arrive by rename, never by being created and then filled.
  watch.collect();
  EXPECT_EQ(watch.createdInPlace, std::vector<std::string>{});
  EXPECT_EQ(watch.renamedIn,
            (std::vector<std::string>{"job-%22job-1%22.pdf", "job-2.pdf", "job-%22job-3%22.pdf"}));
  ASSERT_EQ(listing(spool.path()).size(), jobs.size());
  for (const auto& [id, d] : jobs) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(readFile(spool.path() / senders::spoolFileName(id)) == d);
  }
}

TEST(ReferenceSenderFolder, SecondHandOverOfAJobReplacesItsFile) {
  TempDir spool;
  spool.write("0000000041-20250101T000000Z.pdf", "from an older sender");
  QUONSender sender(referenceModule(), spool.path().string());
  sender.processPdf("first try", "\"job-9\"");
  sender.processPdf("other job", "\"job-10\"");
  sender.processPdf("second try", "\"job-9\"");
  EXPECT_EQ(listing(spool.path()),
            (std::vector<std::string>{"0000000041-20250101T000000Z.pdf", "job-%22job-10%22.pdf",
                                      "job-%22job-9%22.pdf"}));
  EXPECT_EQ(readFile(spool.path() / "job-%22job-9%22.pdf"), "second try");
  EXPECT_EQ(readFile(spool.path() / "job-%22job-10%22.pdf"), "other job");
}

TEST(ReferenceSenderFolder, JobIdsGiveSafeDistinctFileNames) {
  const std::string longId = "\"" + std::string(300, 'x') + "\"";
  const std::pair<std::string, std::string> cases[] = {
      {"7", "job-7.pdf"},
      {"\"7\"", "job-%227%22.pdf"},  // a string and a number with the same digits differ
      {"2.5", "job-2.5.pdf"},
      {"\"../../etc/passwd\"", "job-%22..%2F..%2Fetc%2Fpasswd%22.pdf"},
      {"\"%41\"", "job-%22%2541%22.pdf"},  // an escape in the id is escaped itself
      {"\"A\"", "job-%22A%22.pdf"},
      {"\"a b\\u00e9~\"", "job-%22a%20b%5Cu00e9%7E%22.pdf"},
      {"\"\xc3\xa9\"", "job-%22%C3%A9%22.pdf"},
  };
  std::set<std::string> seen;
  for (const auto& [id, name] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(senders::spoolFileName(id), name);
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), std::size(cases));

  // Ids too long for one file name: bounded, still distinct, even with a shared long prefix.
  const std::string a = senders::spoolFileName(longId);
  const std::string b = senders::spoolFileName(longId.substr(0, 299) + "y\"");
  const std::string c = senders::spoolFileName("\"" + std::string(100, '/') + "\"");
  for (const auto& name : {a, b, c}) {
    SCOPED_TRACE(name);
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name.find('~'), std::string::npos);
    EXPECT_TRUE(name.starts_with("job-") && name.ends_with(".pdf"));
  }
  EXPECT_NE(a, b);
  // A long name never cuts an escape in half before its digest.
  EXPECT_EQ(c.substr(c.find('~') - 3, 4), "%2F~");
}

TEST(ReferenceSenderFolder, MissingFolderIsCreatedWhenItsParentExists) {
  TempDir root;
  auto folder = root / "spool";
  QUONSender(referenceModule(), folder).processPdf("doc", "1");
  EXPECT_EQ(listing(folder), std::vector<std::string>{"job-1.pdf"});
}

// The umask of the process for the life of one case.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  return st.st_mode & 07777;
}

// The spool folder it makes and the documents it spools are writable by the owner alone,
// however open the umask; a stricter one narrows them further.
TEST(ReferenceSenderFolder, FolderAndDocumentModesAreNeverWritableByOthers) {
  struct Case {
    mode_t umask, folder, document;
  };
  for (const Case& c : {Case{000, 0755, 0644}, Case{027, 0750, 0640}, Case{077, 0700, 0600}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
    TempDir root;
    const fs::path folder = root / "spool";
    {
      ScopedUmask mask(c.umask);
      QUONSender(referenceModule(), folder.string()).processPdf("doc", "1");
    }
    EXPECT_EQ(modeOf(folder), c.folder) << std::oct << modeOf(folder);
    EXPECT_EQ(modeOf(folder / "job-1.pdf"), c.document) << std::oct << modeOf(folder / "job-1.pdf");
  }
}

TEST(ReferenceSenderFolder, ASecondSenderOnTheFolderIsRefusedUntilTheFirstEnds) {
  TempDir spool;
  {
    QUONSender first(referenceModule(), spool.path().string());
    EXPECT_EQ(pluginMessageOf(spool.path().string()),
              "spool folder " + spool.path().string() +
                  " is in use by another sender (it holds the folder's lock)");
    first.processPdf("still works", "1");
  }
  EXPECT_EQ(
      pluginMessageOf(spool.path().string(), [](QUONSender& s) { s.processPdf("now mine", "2"); }),
      "(no error)");
  EXPECT_EQ(listing(spool.path()), (std::vector<std::string>{"job-1.pdf", "job-2.pdf"}));
}

// The lock is on the folder the sender opened; a folder put in its place under the same name
// is taken again before the next document, so a second sender cannot share it.
TEST(ReferenceSenderFolder, AFolderReplacedUnderItsNameIsLockedAgainBeforeTheNextDocument) {
  const std::pair<const char*, std::function<void(const fs::path&)>> replacements[] = {
      {"deleted and created again",
       [](const fs::path& f) {
         fs::remove_all(f);
         fs::create_directory(f);
       }},
      {"renamed away and created again",
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".old");
         fs::create_directory(f);
       }},
      {"deleted", [](const fs::path& f) { fs::remove_all(f); }},
  };
  for (const auto& [how, replace] : replacements) {
    SCOPED_TRACE(how);
    TempDir root;
    const fs::path folder = root / "spool";
    QUONSender first(referenceModule(), folder.string());
    first.processPdf("before", "1");
    replace(folder);
    first.processPdf("after", "2");
    EXPECT_EQ(listing(folder), std::vector<std::string>{"job-2.pdf"});
    EXPECT_EQ(readFile(folder / "job-2.pdf"), "after");
    EXPECT_EQ(pluginMessageOf(folder.string()),
              "spool folder " + folder.string() +
                  " is in use by another sender (it holds the folder's lock)");
    first.processPdf("still mine", "3");
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"job-2.pdf", "job-3.pdf"}));
  }
}

// A second sender that took the new folder first keeps it: the first refuses to deliver,
// naming why, until the second lets go.
TEST(ReferenceSenderFolder, ASenderWhoseReplacedFolderAnotherHoldsRefusesToDeliver) {
  TempDir root;
  const fs::path folder = root / "spool";
  QUONSender first(referenceModule(), folder.string());
  fs::remove_all(folder);
  fs::create_directory(folder);
  {
    QUONSender second(referenceModule(), folder.string());
    second.processPdf("second's", "1");
    try {
      first.processPdf("first's", "2");
      ADD_FAILURE() << "the first sender delivered into a folder the second holds";
    } catch (const SenderError& e) {
      EXPECT_EQ(e.pluginMessage(),
                "spool folder " + folder.string() +
                    " was deleted or replaced while this sender ran; taking the new one failed: "
                    "spool folder " +
                    folder.string() + " is in use by another sender (it holds the folder's lock)");
    }
    EXPECT_EQ(listing(folder), std::vector<std::string>{"job-1.pdf"});
  }
  first.processPdf("first's", "2");
  EXPECT_EQ(listing(folder), (std::vector<std::string>{"job-1.pdf", "job-2.pdf"}));
  EXPECT_NE(pluginMessageOf(folder.string()), "(no error)");
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// A sender killed inside a hand-over leaves its temporary file (and no finished file); the
// next sender on the folder removes it, and the dead one's lock is gone.
TEST(ReferenceSenderFolder, KillInsideAHandOverLeavesATempFileTheNextSenderRemoves) {
  TempDir spool;
  spool.write(".incoming-fromearlier", "half a document");
  spool.write(".keep", "not ours");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("QUONPUSH2_TEST_DELAY_MS", "60000", 1);
    try {
      QUONSender sender(referenceModule(), spool.path().string());
      sender.processPdf("never finished", "\"job-1\"");
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& name : listing(spool.path()))
      if (name.starts_with(".incoming-")) names.push_back(name);
    return names;
  };
  // The child removed the earlier leftover on create; its own appears once written.
  bool inside = testing::eventually([&] {
    auto names = temporaries();
    return names.size() == 1 && names[0] != ".incoming-fromearlier";
  });
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(inside) << "the child never got inside the hand-over";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(listing(spool.path()).size(), 2u);  // .keep and the dead sender's temporary file

  QUONSender next(referenceModule(), spool.path().string());
  EXPECT_EQ(listing(spool.path()), std::vector<std::string>{".keep"});
  next.processPdf("delivered", "\"job-1\"");
  EXPECT_EQ(readFile(spool.path() / "job-%22job-1%22.pdf"), "delivered");
}

TEST(ReferenceSenderFolder, LedgerRecordsEachCompletedHandOver) {
  TempDir root;
  ScopedEnv ledger("QUONPUSH2_TEST_LEDGER", root / "ledger");
  QUONSender sender(referenceModule(), root / "spool");
  sender.processPdf("a", "\"job-1\"");
  sender.processPdf("b", "2");
  sender.processPdf("a again", "\"job-1\"");
  EXPECT_EQ(readFile(root / "ledger"), "\"job-1\"\n2\n\"job-1\"\n");
}

TEST(ReferenceSenderFolder, LedgerIsNotWrittenForAFailedHandOver) {
  TempDir root;
  ScopedEnv ledger("QUONPUSH2_TEST_LEDGER", root / "ledger");
  QUONSender sender(referenceModule(), root / "spool");
  fs::remove(root.path() / "spool");  // a file took the folder's place under the sender
  root.write("spool", "not a folder");
  EXPECT_THROW(sender.processPdf("a", "1"), SenderError);
  EXPECT_FALSE(fs::exists(root.path() / "ledger"));
}

TEST(ReferenceSender, CrashTestDelayMustBeMilliseconds) {
  TempDir root;
  for (const char* value : {"soon", "-1", "600001", "5ms"}) {
    SCOPED_TRACE(value);
    ScopedEnv delay("QUONPUSH2_TEST_DELAY_MS", value);
    EXPECT_EQ(pluginMessageOf(root / "spool"),
              std::string("QUONPUSH2_TEST_DELAY_MS=") + value +
                  " is not a number of milliseconds from 0 to 600000");
  }
}

// A folder or a TCP port has no state to report, and saying so is no failure: the relay must
// not take it for an unreachable device.
TEST(ReferenceSender, OnlyAPrinterReportsADeviceState) {
  TempDir root;
  for (const nlohmann::json& port : {nlohmann::json(root / "spool"), nlohmann::json(9)}) {
    SCOPED_TRACE(port.dump());
    QUONSender sender(referenceModule(), port);
    EXPECT_EQ(sender.deviceState(), std::nullopt);
  }
}

TEST(ReferenceSender, UnusablePortValuesAreRefused) {
  TempDir root;
  auto file = root.write("plain-file", "x");
  const std::string expected =
      "expected a folder name, \"host:port\", a port number from 1 to 65535, \"ipp://...\", "
      "\"ipps://...\" or an object with a \"uri\"";
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nullptr, "port null is not usable: " + expected},
      {true, "port true is not usable: " + expected},
      {1.5, "port 1.5 is not usable: " + expected},
      {nlohmann::json::array(), "port [] is not usable: " + expected},
      {nlohmann::json::object(), "port object has no \"uri\""},
      {0, "port 0 is out of range: " + expected},
      {70000, "port 70000 is out of range: " + expected},
      {"", "port is an empty string: " + expected},
      {"printer:99999", "port printer:99999: 99999 is not a port number from 1 to 65535"},
      {root / "no/such/spool", "spool folder " + (root / "no/such/spool") +
                                   " does not exist and neither does " + (root / "no/such")},
      {file, "spool folder " + file + " exists but is not a folder"},
  };
  for (const auto& [port, message] : cases) {
    SCOPED_TRACE(port.dump());
    EXPECT_EQ(pluginMessageOf(port), message);
  }
}

// A loopback peer on an ephemeral port that accepts one connection and then does `serve`.
class Peer {
 public:
  explicit Peer(std::function<void(int fd)> serve) {
    listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_.get(), 1) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serve] {
      UniqueFd connection(accept(listener_.get(), nullptr, nullptr));
      if (connection) serve(connection.get());
    });
  }
  ~Peer() {
    shutdown(listener_.get(), SHUT_RDWR);  // ends an accept that never got a connection
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string readToEnd(int fd) {
  std::string received;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) received.append(buffer, n);
  return received;
}

TEST(ReferenceSenderTcp, DocumentArrivesWholeOverOneConnection) {
  const auto doc = document(1 << 20, 'q');
  for (bool asNumber : {true, false}) {
    SCOPED_TRACE(asNumber ? "port number" : "host:port");
    std::promise<std::string> received;
    Peer peer([&](int fd) { received.set_value(readToEnd(fd)); });
    nlohmann::json port = asNumber ? nlohmann::json(peer.port())
                                   : nlohmann::json("127.0.0.1:" + std::to_string(peer.port()));
    QUONSender sender(referenceModule(), port);
    sender.processPdf(doc, "\"job-1\"");
    EXPECT_TRUE(received.get_future().get() == doc);
  }
}

TEST(ReferenceSenderTcp, RefusedConnectionIsAnError) {
  // Bound but not listening: connections to it are refused.
  UniqueFd closed(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(closed.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(closed.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto port = ntohs(address.sin_port);
  EXPECT_EQ(pluginMessageOf(port, [](QUONSender& s) { s.processPdf("doc", "1"); }),
            "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(ReferenceSenderTcp, ResetByThePeerIsAnError) {
  Peer peer([](int fd) {
    linger abort{1, 0};  // close with a reset instead of an orderly shutdown
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
  auto message = pluginMessageOf(peer.port(), [](QUONSender& s) { s.processPdf("doc", "1"); });
  // The reset may land while the connection is still being set up or after the write.
  EXPECT_NE(message.find("127.0.0.1:" + std::to_string(peer.port()) + ": "), std::string::npos)
      << message;
  EXPECT_NE(message.find("reset"), std::string::npos) << message;
}

// Delivers `doc` with a 200 ms deadline to a peer that takes the connection and then neither
// reads nor closes it; returns the address and the message ("delivered" when it did not fail).
std::pair<std::string, std::string> deliverToAHungPeer(std::string_view doc) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Peer peer([released](int) { released.wait(); });
  // Lets the peer go before it is joined, however the test ends.
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } guard{release};
  std::string where = "127.0.0.1:" + std::to_string(peer.port());
  try {
    senders::deliverTcp({"127.0.0.1", peer.port()}, doc, std::chrono::milliseconds(200));
    return {where, "delivered"};
  } catch (const std::runtime_error& e) {
    return {where, e.what()};
  }
}

TEST(ReferenceSenderTcp, PeerThatNeverClosesTimesOut) {
  auto [where, message] = deliverToAHungPeer("doc");
  EXPECT_EQ(message, where +
                         ": the peer did not close the connection within 200 ms after the "
                         "document was sent");
}

// A device that stops taking data half-way: the sender's own deadline ends the hand-over, so
// the worker (which the watchdog no longer limits inside the sender) is never held for ever.
// The deadline is 100 s in the plug-in; the same wait runs here with 200 ms.
TEST(ReferenceSenderTcp, PeerThatStopsReadingTimesOut) {
  const auto doc = document(64 << 20, 's');  // far more than the socket buffers hold
  auto [where, message] = deliverToAHungPeer(doc);
  EXPECT_TRUE(message.starts_with(where + ": sending stalled after ")) << message;
  EXPECT_TRUE(message.ends_with(" of " + std::to_string(doc.size()) + " bytes for 200 ms"))
      << message;
}

}  // namespace
}  // namespace quonserver
