// SPDX-License-Identifier: Apache-2.0
// The reference sender's IPP delivery against Debian's ippeveprinter on loopback: the bytes
// that reach the printer, the printer's verdict as the hand-over's result, no second print of
// a job the printer already has, a printer that is away, TLS and the printer's state.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "plugins/ipp_printer.h"
#include "plugins/port_target.h"
#include "quonserver/sender/quon_sender.h"
#include "tests/support/child_process.h"
#include "tests/support/cups_server.h"
#include "tests/support/ipp_eve_printer.h"
#include "tests/support/temp_dir.h"

namespace quonserver {
namespace {

using testing::IppEvePrinter;
using testing::readFile;

std::shared_ptr<const SenderModule> referenceModule() {
  static auto module = SenderModule::load(std::string(QUON_PLUGIN_DIR) + "/quonpush2.so");
  return module;
}

std::string pdf(char seed) {
  std::string d = "%PDF-1.4\n";
  for (int i = 0; i < 200000; ++i) d += static_cast<char>(seed + i * 13);
  return d;
}

// What process throws, or "(no error)".
std::string handOver(const nlohmann::json& port, const std::string& document,
                     const std::string& jobId) {
  try {
    QUONSender sender(referenceModule(), port);
    sender.processPdf(document, jobId);
  } catch (const SenderError& e) {
    return e.pluginMessage();
  }
  return "(no error)";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(IppSender, TheDocumentReachesThePrinterOnceUnderItsJobName) {
  IppEvePrinter printer({});
  const std::string document = pdf('a');
  EXPECT_EQ(handOver(printer.uri(), document, "42"), "(no error)");
  auto files = printer.spooled();
  ASSERT_EQ(files.size(), 1u) << printer.stderrText();
  EXPECT_TRUE(contains(files[0].filename().string(), "quonserver-job-42")) << files[0].filename();
  EXPECT_TRUE(readFile(files[0]) == document)
      << "the printer got " << readFile(files[0]).size() << " bytes of " << document.size();
  // The same job again (a relay that died before it reported the job done): nothing printed.
  EXPECT_EQ(handOver(printer.uri(), document, "42"), "(no error)");
  EXPECT_EQ(printer.history(), (std::vector<std::string>{"quonserver-job-42 completed"}));
  EXPECT_EQ(printer.spooled().size(), 1u);
}

// The printer's verdict decides: a job it aborts fails with its reasons, and is printed again
// on the next hand-over, as it printed nothing.
TEST(IppSender, AnAbortedJobFailsWithThePrintersReasons) {
  IppEvePrinter printer({.command = "echo 'STATE: +media-jam-error' >&2; exit 1"});
  const auto error = handOver(printer.uri(), pdf('b'), "\"job-7\"");
  EXPECT_TRUE(contains(error, "aborted job")) << error;
  EXPECT_TRUE(contains(error, "aborted-by-system")) << error;
  EXPECT_TRUE(contains(error, "media-jam")) << error;
  handOver(printer.uri(), pdf('b'), "\"job-7\"");
  EXPECT_EQ(printer.history(), (std::vector<std::string>{"quonserver-job-%22job-7%22 aborted",
                                                         "quonserver-job-%22job-7%22 aborted"}));
}

TEST(IppSender, APrinterWithoutPdfIsToldApartFromOneThatIsOff) {
  IppEvePrinter printer({.formats = "image/pwg-raster"});
  const auto error = handOver(printer.uri(), pdf('c'), "1");
  EXPECT_TRUE(contains(error, "does not accept PDF (it takes ")) << error;
  EXPECT_TRUE(contains(error, "image/pwg-raster")) << error;
  EXPECT_TRUE(contains(error, "print server's queue")) << error;
  EXPECT_TRUE(printer.history().empty());
}

TEST(IppSender, APrinterThatIsAwayFailsEachHandOverUntilItIsBack) {
  IppEvePrinter printer({});
  printer.stop();
  // Creating the sender needs no printer.
  QUONSender sender(referenceModule(), printer.uri());
  try {
    sender.processPdf(pdf('d'), "5");
    ADD_FAILURE() << "printed to a printer that is off";
  } catch (const SenderError& e) {
    EXPECT_TRUE(contains(e.pluginMessage(), "cannot reach the printer " + printer.uri()))
        << e.pluginMessage();
  }
  EXPECT_THROW(sender.deviceState(), SenderError);
  ASSERT_TRUE(printer.start());
  try {
    sender.processPdf(pdf('d'), "5");
  } catch (const SenderError& e) {
    FAIL() << e.what() << "\n" << printer.stderrText();
  }
  EXPECT_EQ(printer.history(), (std::vector<std::string>{"quonserver-job-5 completed"}));
  const auto state = sender.deviceState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, "idle");
}

TEST(IppSender, AJobNotDoneWithinTheTimeOutFailsAndIsCancelled) {
  IppEvePrinter printer({.command = "sleep 4"});
  const auto error = handOver({{"uri", printer.uri()}, {"jobTimeout", 1}}, pdf('e'), "\"slow\"");
  EXPECT_TRUE(contains(error, "did not finish within 1 s")) << error;
  EXPECT_TRUE(contains(error, "cancelled it")) << error;
  EXPECT_TRUE(testing::eventually(
      [&] {
        return printer.history() == std::vector<std::string>{"quonserver-job-%22slow%22 canceled"};
      },
      std::chrono::seconds(10)))
      << ::testing::PrintToString(printer.history());
}

// A sender killed while the printer works on its job: the next hand-over of that job follows
// the printer's job to its end instead of printing it again.
TEST(IppSender, AHandOverKilledDuringTheJobIsNotPrintedAgain) {
  IppEvePrinter printer({.command = "sleep 2"});
  const std::string document = pdf('f');
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    handOver(printer.uri(), document, "77");
    ::_exit(0);
  }
  const bool submitted = testing::eventually(
      [&] { return printer.history() == std::vector<std::string>{"quonserver-job-77 processing"}; },
      std::chrono::seconds(10));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(submitted) << ::testing::PrintToString(printer.history());
  EXPECT_EQ(handOver(printer.uri(), document, "77"), "(no error)");
  EXPECT_EQ(printer.history(), (std::vector<std::string>{"quonserver-job-77 completed"}));
}

// A printer that asks for a password gets the port's user and password, and a missing or wrong
// one fails with a message that never shows the password.
TEST(IppSender, APrinterThatAsksForAPasswordGetsThePorts) {
  IppEvePrinter printer({.user = "relay", .password = "s3cret"});
  const auto none = handOver(printer.uri(), pdf('h'), "20");
  EXPECT_TRUE(contains(none, "asks for a user name and password")) << none;
  const auto wrong =
      handOver({{"uri", printer.uri()}, {"user", "relay"}, {"password", "guess"}}, pdf('h'), "20");
  EXPECT_TRUE(contains(wrong, "did not accept the user name and password")) << wrong;
  EXPECT_FALSE(contains(wrong, "guess")) << wrong;
  EXPECT_EQ(
      handOver({{"uri", printer.uri()}, {"user", "relay"}, {"password", "s3cret"}}, pdf('h'), "20"),
      "(no error)")
      << printer.stderrText();
  EXPECT_EQ(printer.spooled().size(), 1u);
}

// A test CA and a certificate it signed for localhost, made with the openssl tool.
struct TestCertificates {
  explicit TestCertificates(const std::filesystem::path& dir) : dir(dir) {
    std::filesystem::create_directories(dir);
    run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key("ca.key"), "-out",
         key("ca.pem"), "-days", "2", "-subj", "/CN=quonserver test CA"});
    run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key("localhost.key"), "-out",
         key("localhost.csr"), "-subj", "/CN=localhost"});
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost\n";
    run({"x509", "-req", "-in", key("localhost.csr"), "-CA", key("ca.pem"), "-CAkey", key("ca.key"),
         "-CAcreateserial", "-out", key("localhost.crt"), "-days", "2", "-extfile",
         key("ext.cnf")});
  }
  std::string key(const char* name) const { return (dir / name).string(); }
  static void run(const std::vector<std::string>& args) {
    auto result = testing::runProcess("/usr/bin/openssl", args);
    if (result.status != 0) throw std::runtime_error("openssl failed: " + result.err);
  }
  std::filesystem::path dir;
};

// ipps: the printer's certificate must chain to the port's CA file (or the system's CAs,
// which do not hold the test CA) before anything is sent.
TEST(IppSender, IppsPrintsOnlyToAPrinterItsCaVouchesFor) {
  testing::TempDir dir;
  TestCertificates certificates(dir.path() / "keys");
  IppEvePrinter printer({.keys = certificates.dir});
  const std::string uri = printer.uri("ipps");
  EXPECT_EQ(handOver({{"uri", uri}, {"caFile", certificates.key("ca.pem")}}, pdf('g'), "9"),
            "(no error)");
  EXPECT_EQ(printer.spooled().size(), 1u);
  const auto untrusted = handOver(uri, pdf('g'), "10");
  EXPECT_TRUE(contains(untrusted, "is not trusted")) << untrusted;
  EXPECT_TRUE(contains(untrusted, "system's CAs")) << untrusted;
  // A CA file that signed something else does not vouch for the printer either.
  TestCertificates other(dir.path() / "other");
  const auto wrongCa = handOver({{"uri", uri}, {"caFile", other.key("ca.pem")}}, pdf('g'), "11");
  EXPECT_TRUE(contains(wrongCa, "is not trusted")) << wrongCa;
  EXPECT_EQ(printer.history(), (std::vector<std::string>{"quonserver-job-9 completed"}));
}

// Through a print server's queue: the server's job follows the printer's, so the hand-over
// ends with the printer's verdict, and the server's job history keeps a second hand-over of the
// job from printing again. The queue is raw, so the document reaches the printer unchanged.
TEST(IppSender, APrintServersQueuePrintsOnceWhenThePrinterIsDone) {
  if (!testing::CupsServer::installed()) GTEST_SKIP() << "cupsd is not installed (package cups)";
  IppEvePrinter printer({.command = "sleep 1"});
  testing::CupsServer server;
  server.addRawQueue("relay", printer.uri());
  const std::string document = pdf('k');
  EXPECT_EQ(handOver(server.queueUri("relay"), document, "42"), "(no error)") << server.log();
  // Done only once the printer itself says so.
  EXPECT_EQ(printer.history(), (std::vector<std::string>{"quonserver-job-42 completed"}));
  EXPECT_EQ(server.history("relay"), (std::vector<std::string>{"quonserver-job-42 completed"}));
  auto files = printer.spooled();
  ASSERT_EQ(files.size(), 1u) << printer.stderrText();
  EXPECT_TRUE(readFile(files[0]) == document)
      << "the printer got " << readFile(files[0]).size() << " bytes of " << document.size();
  EXPECT_EQ(handOver(server.queueUri("relay"), document, "42"), "(no error)");
  EXPECT_EQ(server.history("relay"), (std::vector<std::string>{"quonserver-job-42 completed"}));
  EXPECT_EQ(printer.spooled().size(), 1u);
}

// The "port" forms that choose IPP, and those refused, with what the message says.
TEST(IppPortTarget, FormsAndRefusals) {
  using senders::IppTarget;
  using senders::parsePortTarget;
  auto ipp = std::get<IppTarget>(parsePortTarget(R"("ipps://printer.example/ipp/print")"));
  EXPECT_EQ(ipp.uri, "ipps://printer.example/ipp/print");
  EXPECT_EQ(ipp.jobTimeout, senders::kDefaultJobTimeout);
  ipp = std::get<IppTarget>(parsePortTarget(
      R"({"uri": "ipp://p:631/printers/q", "caFile": "/ca.pem", "jobTimeout": 60,
          "user": "relay", "password": "s3cret"})"));
  EXPECT_EQ(ipp.uri, "ipp://p:631/printers/q");
  EXPECT_EQ(ipp.caFile, "/ca.pem");
  EXPECT_EQ(ipp.jobTimeout, std::chrono::seconds(60));
  EXPECT_EQ(ipp.user, "relay");
  EXPECT_EQ(ipp.password, "s3cret");

  struct Case {
    const char* port;
    const char* message;
  };
  const Case refused[] = {
      {R"({"caFile": "/ca.pem"})", "port object has no \"uri\""},
      {R"({"uri": "http://p/ipp"})", "is not an ipp:// or ipps:// address"},
      {R"("ipp:///ipp/print")", "names no host"},
      {R"("ipp://u:pw@p/ipp")", "give the user name and password as \"user\" and \"password\""},
      {R"({"uri": "ipp://p/x", "jobTimeout": 0})", "is not a whole number of seconds"},
      {R"({"uri": "ipp://p/x", "password": "s3cret"})", "has a \"password\" but no \"user\""},
      {R"({"uri": "ipp://p/x", "pasword": "s3cret"})", "unknown member \"pasword\""},
      {R"({"uri": "ipp://p/x", "user": 7})", "\"user\" is not a string"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.port);
    try {
      parsePortTarget(c.port);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(contains(e.what(), c.message)) << e.what();
      EXPECT_FALSE(contains(e.what(), "s3cret")) << e.what();
    }
  }
}

}  // namespace
}  // namespace quonserver
