// The reference sender plug-in, loaded from the build as the relay loads it: spool-folder
// delivery that never shows a partial file, TCP delivery to loopback peers, refused values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "quonserver/sender/quon_sender.h"
#include "senders/tcp_delivery.h"
#include "senders/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace quonserver {
namespace {

using senders::UniqueFd;
using testing::readFile;
using testing::TempDir;
namespace fs = std::filesystem;

std::shared_ptr<const SenderModule> referenceModule() {
  // The function-local static loads the plug-in once per test process and shares it among all
  // tests. Its initialization is thread-safe under C++11.
  static auto module = SenderModule::load(std::string(QUON_PLUGIN_DIR) + "/quonpush2.so");
  return module;
}

// Construction alone can throw for a bad port, so `use` is optional. Only SenderError is caught;
// its pluginMessage is returned. "(no error)" makes a missing failure visible in the comparison.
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
  // directory_iterator gives no fixed order, so the names are sorted.
  std::sort(names.begin(), names.end());
  return names;
}

std::string document(size_t size, char seed) {
  std::string d(size, '\0');
  // The bytes are deterministic and wrap modulo char. For example, seed 'a' gives 'a', 'h', 'o',
  // …, so the document contains zero bytes too.
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<char>(seed + i * 7);
  return d;
}

TEST(ReferenceSenderFolder, DocumentsAppearWholeUnderOrderedNames) {
  TempDir spool;
  // Non-blocking, so the read loop below ends once the queue is drained (read returns -1) instead
  // of waiting.
  UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(inotify_add_watch(watch.get(), spool.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);

  // The documents are 3 << 20 = 3145728 bytes, six bytes with an embedded NUL (the length argument
  // keeps the bytes after '\0'), and 1000 bytes.
  const std::vector<std::string> documents = {document(3 << 20, 'a'), std::string("%PDF\0x", 6),
                                              document(1000, 'z')};
  QUONSender sender(referenceModule(), spool.path().string());
  for (const auto& d : documents) sender.processPdf(d);
  // The events are read only after deactivate returns.
  sender.deactivate();

  // Finished names only ever arrive by rename, never by being created and then filled.
  std::vector<std::string> createdInPlace, renamedIn;
  // Aligned to inotify_event so the cast below reads aligned fields.
  alignas(inotify_event) char buffer[64 * 1024];
  ssize_t n;
  while ((n = read(watch.get(), buffer, sizeof buffer)) > 0) {
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(p);
      // len is 0 for events about the watched folder itself, and the name is NUL-padded.
      std::string name = event->len ? event->name : "";
      if (event->mask & IN_MOVED_TO) renamedIn.push_back(name);
      // Names starting with "." are allowed to be created in place. Any finished name created
      // directly would land here and fail the check below.
      if ((event->mask & IN_CREATE) && !name.starts_with(".")) createdInPlace.push_back(name);
      // Each record is the fixed header plus len name bytes.
      p += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_EQ(createdInPlace, std::vector<std::string>{});

  auto names = listing(spool.path());
  ASSERT_EQ(names.size(), documents.size());
  // renamedIn is in event order and names is sorted, so equality means the files arrived in name
  // order.
  EXPECT_EQ(renamedIn, names);  // arrival order is name order
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // The first eleven characters are nine zeros, the counter and a dash. For example, i = 0 gives
    // "0000000001-". This form holds only for counters 1 to 9, which covers three documents.
    EXPECT_EQ(names[i].substr(0, 11), "000000000" + std::to_string(i + 1) + "-");
    EXPECT_TRUE(names[i].ends_with(".pdf"));
    EXPECT_EQ(readFile(spool.path() / names[i]), documents[i]);
  }
}

TEST(ReferenceSenderFolder, NumberingContinuesAfterExistingFiles) {
  TempDir spool;
  // The highest existing number is 41, so the next document must get 42. notes.txt does not match
  // the pattern.
  spool.write("0000000041-20250101T000000Z.pdf", "old");
  spool.write("notes.txt", "not a document");
  // The temporary sender is destroyed at the end of this statement, after the single delivery.
  QUONSender(referenceModule(), spool.path().string()).processPdf("new");
  auto names = listing(spool.path());
  ASSERT_EQ(names.size(), 3u);
  // Sorted, the names are the 41 file, the new 42 file, then notes.txt, so the new file is at
  // index 1.
  EXPECT_TRUE(names[1].starts_with("0000000042-")) << names[1];
  EXPECT_EQ(readFile(spool.path() / names[1]), "new");
}

TEST(ReferenceSenderFolder, MissingFolderIsCreatedWhenItsParentExists) {
  TempDir root;
  auto folder = root / "spool";
  QUONSender(referenceModule(), folder).processPdf("doc");
  EXPECT_EQ(listing(folder).size(), 1u);
}

TEST(ReferenceSender, UnusablePortValuesAreRefused) {
  TempDir root;
  auto file = root.write("plain-file", "x");
  const std::string expected =
      "expected a folder name, \"host:port\" or a port number from 1 to 65535";
  // nullptr becomes JSON null and dumps as "null". A non-integer 1.5 counts as not usable rather
  // than out of range. Only an integer outside 1..65535 is out of range.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nullptr, "port null is not usable: " + expected},
      {true, "port true is not usable: " + expected},
      {1.5, "port 1.5 is not usable: " + expected},
      {nlohmann::json::array(), "port [] is not usable: " + expected},
      {nlohmann::json::object(), "port {} is not usable: " + expected},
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
  // sin_port is left at zero by value-initialization, so bind takes an ephemeral port, which
  // getsockname then reads back.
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
    // The thread uses this and listener_, so the destructor must join it before the members go.
    thread_ = std::thread([this, serve] {
      UniqueFd connection(accept(listener_.get(), nullptr, nullptr));
      // The connection closes when serve returns, which gives the sender its end of file.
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
    // received is declared before peer, so peer is destroyed first and its thread is joined while
    // the promise still exists.
    Peer peer([&](int fd) { received.set_value(readToEnd(fd)); });
    nlohmann::json port = asNumber ? nlohmann::json(peer.port())
                                   : nlohmann::json("127.0.0.1:" + std::to_string(peer.port()));
    QUONSender sender(referenceModule(), port);
    sender.processPdf(doc);
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing a megabyte of bytes.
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
  // Port 0 lets the kernel pick a free port. No listen follows, so a connect is answered with a
  // reset and reported as refused.
  ASSERT_EQ(bind(closed.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(closed.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto port = ntohs(address.sin_port);
  // With a numeric port, construction succeeds; the failure comes from processPdf.
  EXPECT_EQ(pluginMessageOf(port, [](QUONSender& s) { s.processPdf("doc"); }),
            "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(ReferenceSenderTcp, ResetByThePeerIsAnError) {
  Peer peer([](int fd) {
    // Setting l_onoff = 1 with l_linger = 0 makes the close that follows serve send a reset.
    linger abort{1, 0};  // close with a reset instead of an orderly shutdown
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
  auto message = pluginMessageOf(peer.port(), [](QUONSender& s) { s.processPdf("doc"); });
  // The reset may land while the connection is still being set up or after the write.
  EXPECT_NE(message.find("127.0.0.1:" + std::to_string(peer.port()) + ": "), std::string::npos)
      << message;
  EXPECT_NE(message.find("reset"), std::string::npos) << message;
}

TEST(ReferenceSenderTcp, PeerThatNeverClosesTimesOut) {
  std::promise<void> release;
  // A shared_future can be copied into the lambda, which a plain future cannot be.
  std::shared_future<void> released = release.get_future().share();
  Peer peer([released](int) { released.wait(); });
  // Lets the peer go before it is joined, however the test ends.
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } guard{release};
  try {
    // This calls the TCP delivery directly with a 200 ms limit, without going through the plug-in.
    senders::deliverTcp({"127.0.0.1", peer.port()}, "doc", std::chrono::milliseconds(200));
    ADD_FAILURE() << "delivered";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "127.0.0.1:" + std::to_string(peer.port()) +
                                         ": the peer did not close the connection within 200 "
                                         "ms after the document was sent");
  }
}

}  // namespace
}  // namespace quonserver
