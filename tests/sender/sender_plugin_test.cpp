// SPDX-License-Identifier: Apache-2.0
// Finding the sender module on its search path, refusing unusable ones, and QUONSender's
// ownership of plug-in instances and messages.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "quonserver/sender/quon_sender.h"
#include "quonserver/sender/sender_plugin.h"
#include "quonserver/time/system_time.h"
#include "quonserver/worker/worker_dependencies.h"
#include "tests/support/temp_dir.h"

namespace quonserver {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Each variant of the fake plug-in lives in its own subfolder of this folder as quonpush2.so; the
// tests search these folders or load that file directly.
const std::string kFakeDir = QUON_FAKE_PLUGIN_DIR;

// For example, fakeFolder("good") gives kFakeDir + "/good", the folder whose quonpush2.so the
// fixture and the search tests use.
std::string fakeFolder(const std::string& variant) {
  return kFakeDir + "/" + variant;
}

// Copies a fake variant into `folder` as quonpush2.so.
void placeFake(const std::string& variant, const fs::path& folder) {
  // copy_file does not create the target folder, so it is made first; with default options
  // copy_file throws if quonpush2.so is already there, so each folder takes one placement.
  fs::create_directories(folder);
  fs::copy_file(fakeFolder(variant) + "/quonpush2.so", folder / "quonpush2.so");
}

// A counter exported by the fake loaded from `file`.
template <class T>
T fakeCounter(const std::string& file, const char* name) {
  // RTLD_NOLOAD hands back a handle only to a library this process has already loaded, so a
  // counter is read from the copy the relay uses and never from a fresh copy that would start at
  // zero.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) throw std::runtime_error(file + " is not loaded");
  T value = *static_cast<T*>(dlsym(handle, name));
  // Releases the reference the NOLOAD open took, leaving the module loaded by SenderModule as it
  // was.
  dlclose(handle);
  return value;
}

// A text exported by the fake loaded from `file`.
std::string fakeText(const std::string& file, const char* name) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) throw std::runtime_error(file + " is not loaded");
  // The exported symbol is read as a NUL-terminated character array and copied into the string
  // before the handle is released.
  std::string value = static_cast<const char*>(dlsym(handle, name));
  dlclose(handle);
  return value;
}

// Turns a search into one comparable string: the SenderModuleError text, or "(loaded)" when a
// module was found, which is then dropped at once.
std::string loadError(const std::vector<std::string>& path) {
  try {
    findSenderModule(path);
  } catch (const SenderModuleError& e) {
    return e.what();
  }
  return "(loaded)";
}

// Sets one environment variable for a scope and, on destruction, restores its earlier value or
// removes it if it had none; name_ keeps the caller's pointer, so that text must outlive the
// object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SenderSearchPath, EnvironmentFirstThenPluginFoldersThenWorkingDirectory) {
  // Worked example: empty entries in "/a::/b:" are dropped, the variable's folders come first,
  // then the plug-in folders in order, then two entries built from the working directory with the
  // ".." segments left as they are.
  EXPECT_EQ(
      senderSearchPath("/a::/b:", {"/plugins", "/usr/lib/quonserver"}, "/opt/relay/bin"),
      (std::vector<std::string>{"/a", "/b", "/plugins", "/usr/lib/quonserver",
                                "/opt/relay/bin/../../src", "/opt/relay/bin/../../standalone"}));

  // Both entries are real folders, since defaultSenderSearchPath refuses an entry that is not one
  // (see the next test).
  TempDir first, second;
  ScopedEnv env("QUONSERVER_PATH", first.path().string() + "::" + second.path().string());
  auto cwd = fs::current_path().string();
  EXPECT_EQ(defaultSenderSearchPath(),
            (std::vector<std::string>{first.path().string(), second.path().string(),
                                      QUON_PLUGIN_DIR, QUON_INSTALL_PLUGIN_DIR, cwd + "/../../src",
                                      cwd + "/../../standalone"}));
}

// An entry that is not a folder is a typo the relay must not step over to another plug-in.
TEST(SenderSearchPath, AnEntryThatIsNotAFolderStopsTheSearchNamingIt) {
  TempDir dir;
  const std::string missing = (dir.path() / "typo").string();
  const std::string file = (dir.path() / "plain-file").string();
  std::ofstream(file) << "x";
  struct Case {
    std::string variable;
    std::string shown;
  };
  // The second case puts a usable folder first: every entry is checked, the message names only the
  // bad one, and it repeats the whole variable.
  for (const Case& c : {Case{missing, missing + ", which does not exist"},
                        Case{fakeFolder("good") + ":" + file, file + ", which is not a folder"}}) {
    ScopedEnv env("QUONSERVER_PATH", c.variable);
    try {
      defaultSenderSearchPath();
      ADD_FAILURE() << c.variable << ": no error";
    } catch (const SenderModuleError& e) {
      EXPECT_EQ(std::string(e.what()), "QUONSERVER_PATH names the folder " + c.shown +
                                           " (QUONSERVER_PATH=" + c.variable + ")");
    }
  }
}

TEST(SenderSearchPath, FoundThroughQuonserverPathBeforeTheBuildsOwn) {
  TempDir empty;
  // The empty folder holds no quonpush2.so, so the search goes on to the next entry and takes the
  // first that has one.
  ScopedEnv env("QUONSERVER_PATH", empty.path().string() + ":" + fakeFolder("good"));
  auto module = findSenderModule(defaultSenderSearchPath());
  EXPECT_EQ(module->file(), fakeFolder("good") + "/quonpush2.so");
}

TEST(SenderSearchPath, FoundThroughTheWorkingDirectoryEntries) {
  // For each sibling the working directory is root/relay/bin and the module sits in
  // root/<sibling>, so cwd/../../<sibling> reaches it; the only plug-in folder given holds no
  // module.
  for (const char* sibling : {"src", "standalone"}) {
    SCOPED_TRACE(sibling);
    TempDir root;
    fs::create_directories(root.path() / "relay/bin");
    placeFake("good", root.path() / sibling);
    auto cwd = (root.path() / "relay/bin").string();
    auto module = findSenderModule(senderSearchPath("", {kFakeDir + "/nowhere"}, cwd));
    EXPECT_EQ(module->file(), cwd + "/../../" + sibling + "/quonpush2.so");
    // The module found this way works end to end: a sender built on it takes a document.
    QUONSender sender(module, "spool");
    EXPECT_NO_THROW(sender.processPdf("%PDF", "1"));
  }
}

TEST(SenderSearchPath, NotFoundNamesTheModuleAndEveryFolder) {
  TempDir a, b;
  // Both folders exist but are empty; the message lists every searched folder, in order, joined by
  // ", ".
  auto message = loadError({a.path().string(), b.path().string()});
  EXPECT_EQ(message, "no sender module quonpush2 (quonpush2.so) found; searched " +
                         a.path().string() + ", " + b.path().string());
}

TEST(SenderModule, UnusableModulesAreRefusedWithTheReason) {
  struct Case {
    std::string variant;
    std::string message;  // after the file's path
  };
  // Each variant is a fake that fails one check; the expected text follows the file's path.
  const Case cases[] = {
      {"wrong_abi", " implements sender interface version 4, this relay supports versions 1 to 3"},
      {"no_entry", " is not a quonpush2 sender module: it does not export quonpush2_entry"},
      {"no_process", ": the sender interface lacks process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    EXPECT_EQ(loadError({fakeFolder(c.variant)}),
              fakeFolder(c.variant) + "/quonpush2.so" + c.message);
  }
}

TEST(SenderModule, AFileThatIsNotALibraryStopsTheSearch) {
  TempDir broken;
  // The search stops at this unloadable file instead of going on to the good folder; the loader's
  // own reason after ": " is not fixed text, so only the start is compared.
  broken.write("quonpush2.so", "not an ELF file");
  auto message = loadError({broken.path().string(), fakeFolder("good")});
  EXPECT_TRUE(message.starts_with("cannot load sender module quonpush2 from " +
                                  (broken.path() / "quonpush2.so").string() + ": "))
      << message;
}

// Fixture loading the good fake once per test; live() and messages() read the fake's counts of
// instances alive and of messages handed out but not yet given back.
class QUONSenderTest : public ::testing::Test {
 protected:
  const std::string file_ = fakeFolder("good") + "/quonpush2.so";
  // Declared after file_, so file_ is already set when this initializer runs.
  std::shared_ptr<const SenderModule> module_ = SenderModule::load(file_);
  int live() const { return fakeCounter<int>(file_, "fake_live_instances"); }
  int messages() const { return fakeCounter<int>(file_, "fake_messages_outstanding"); }
};

TEST_F(QUONSenderTest, InstanceLivesAsLongAsTheSender) {
  // A snapshot, because the fake's counters belong to the loaded library and may already have
  // moved before this test.
  int before = live();
  {
    // The second argument is the port value given to the plug-in's create: an integer here,
    // strings and a parsed JSON object elsewhere.
    QUONSender sender(module_, 9100);
    EXPECT_EQ(live(), before + 1);
    auto bytesBefore = fakeCounter<size_t>(file_, "fake_bytes_processed");
    // The explicit length keeps the embedded NUL, so all 11 bytes reach the plug-in; built from
    // the literal alone it would stop at "%PDF", 4 bytes.
    sender.processPdf(std::string("%PDF\0binary", 11), "\"job-1\"");
    sender.deactivate();
    EXPECT_EQ(fakeCounter<size_t>(file_, "fake_bytes_processed"), bytesBefore + 11);
  }
  // Destroying the sender destroys its plug-in instance.
  EXPECT_EQ(live(), before);
}

// The job id reaches the plug-in as the JSON text it was given, any length.
TEST_F(QUONSenderTest, PluginReceivesTheJobId) {
  EXPECT_EQ(module_->abiVersion(), 3u);
  QUONSender sender(module_, "spool");
  // A number, a quoted string, an integer too long for 64 bits and a string with an escaped quote
  // each arrive as the same text, unparsed.
  for (std::string id : {"7", "\"job-12\"", "123456789012345678901234567890", "\"a\\\"b\""}) {
    SCOPED_TRACE(id);
    sender.processPdf("%PDF", id);
    EXPECT_EQ(fakeText(file_, "fake_last_job_id"), id);
  }
}

// A plug-in built to the first interface still loads and works: it gets the document only.
TEST(QUONSenderVersionOne, LoadsAndDeliversWithoutTheJobId) {
  const std::string file = fakeFolder("v1") + "/quonpush2.so";
  auto module = SenderModule::load(file);
  EXPECT_EQ(module->abiVersion(), 1u);
  int before = fakeCounter<int>(file, "fake_live_instances");
  {
    QUONSender sender(module, "no-deactivate");
    EXPECT_EQ(fakeCounter<int>(file, "fake_live_instances"), before + 1);
    auto bytesBefore = fakeCounter<size_t>(file, "fake_bytes_processed");
    sender.processPdf(std::string("%PDF\0v1", 7), "\"job-1\"");
    EXPECT_EQ(fakeCounter<size_t>(file, "fake_bytes_processed"), bytesBefore + 7);
    // A version-1 plug-in is never given the job id, so the fake keeps its "(none)" marker.
    EXPECT_EQ(fakeText(file, "fake_last_job_id"), "(none)");
    try {
      // A document starting "fail:" makes the fake fail with the rest as its message.
      sender.processPdf("fail:old tray", "\"job-2\"");
      ADD_FAILURE() << "no error";
    } catch (const SenderError& e) {
      EXPECT_EQ(std::string(e.what()), "quonpush2 processPdf failed: old tray");
    }
    // The port "no-deactivate" makes the fake's deactivate fail.
    EXPECT_THROW(sender.deactivate(), SenderError);
  }
  EXPECT_EQ(fakeCounter<int>(file, "fake_live_instances"), before);
  // Messages from the failed calls were all given back to the plug-in.
  EXPECT_EQ(fakeCounter<int>(file, "fake_messages_outstanding"), 0);
}

// A plug-in built before device_state loads, hands over with the job id and tells no state.
TEST(QUONSenderVersionTwo, LoadsAndDeliversWithoutADeviceState) {
  const std::string file = fakeFolder("v2") + "/quonpush2.so";
  auto module = SenderModule::load(file);
  EXPECT_EQ(module->abiVersion(), 2u);
  // Without device_state, deviceState() answers nullopt instead of throwing.
  EXPECT_FALSE(module->hasDeviceState());
  QUONSender sender(module, "out-of-paper");
  sender.processPdf("%PDF", "\"job-3\"");
  EXPECT_EQ(fakeText(file, "fake_last_job_id"), "\"job-3\"");
  EXPECT_EQ(sender.deviceState(), std::nullopt);
}

// What a version-3 plug-in says of its device: a state, nothing to tell, or a failure to ask.
TEST_F(QUONSenderTest, DeviceStateComesFromThePlugin) {
  // ASSERT stops the test here, so the checks below never run against a plug-in that cannot tell a
  // state.
  ASSERT_TRUE(module_->hasDeviceState());
  // The port text chooses the fake's answer: "out-of-paper" a stopped state, "spool" nothing,
  // "unreachable" a failure.
  QUONSender outOfPaper(module_, "out-of-paper");
  const auto state = outOfPaper.deviceState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, "stopped");
  EXPECT_EQ(state->reasons, (std::vector<std::string>{"media-empty-error", "media-needed"}));
  EXPECT_EQ(state->message, "Load paper");
  EXPECT_TRUE(state->down());

  QUONSender silent(module_, "spool");
  EXPECT_EQ(silent.deviceState(), std::nullopt);

  QUONSender unreachable(module_, "unreachable");
  try {
    unreachable.deviceState();
    ADD_FAILURE() << "no error";
  } catch (const SenderError& e) {
    // pluginMessage() holds the plug-in's own text, without the relay's prefix.
    EXPECT_EQ(e.pluginMessage(), "fake: no route to the printer");
  }
  EXPECT_EQ(messages(), 0);
}

// A password in the "port" value never shows in what the relay adds to a refused create's
// message (the fake's own message repeats its port text, as a careless plug-in's would).
TEST_F(QUONSenderTest, RefusedPortShowsNoPassword) {
  try {
    QUONSender sender(
        module_, nlohmann::json::parse(R"({"uri": "refuse", "user": "u", "password": "hunter2"})"));
    FAIL() << "created";
  } catch (const SenderError& e) {
    const std::string what = e.what();
    // Everything before " failed: " is the relay's own part; what follows is the plug-in's
    // message, which may repeat the password and is not checked.
    const std::string relayPart = what.substr(0, what.find(" failed: "));
    // The object is shown with its keys in sorted order and the password value replaced by "***".
    EXPECT_EQ(relayPart, R"(quonpush2 QUONSender({"password":"***","uri":"refuse","user":"u"}))");
  }
  EXPECT_EQ(messages(), 0);
}

TEST_F(QUONSenderTest, PluginFailuresReachTheCallerWithTheirMessage) {
  int before = live();
  try {
    QUONSender sender(module_, "refuse me");
    FAIL() << "created";
  } catch (const SenderError& e) {
    EXPECT_EQ(e.pluginMessage(), "fake: port \"refuse me\" refused");
    EXPECT_EQ(std::string(e.what()),
              "quonpush2 QUONSender(\"refuse me\") failed: fake: port \"refuse me\" refused");
  }
  // A refused create leaves no instance alive.
  EXPECT_EQ(live(), before);

  // This port keeps the instance for the cases below and makes deactivate, the last case, fail.
  QUONSender sender(module_, "no-deactivate");
  struct Case {
    std::function<void()> call;
    std::string what;
  };
  // The long case: 5000 bytes are cut to 4096, and the note counts the 904 cut; a failure with no
  // message gets fixed text.
  const Case cases[] = {
      {[&] { sender.processPdf("fail:paper jam in tray 2", "1"); },
       "quonpush2 processPdf failed: paper jam in tray 2"},
      // Shown, not acted on: it would forge a second record and move a terminal's cursor.
      {[&] { sender.processPdf("fail:jam\nINFO root forged\x1b[2J", "1"); },
       "quonpush2 processPdf failed: jam\\nINFO root forged\\x1b[2J"},
      {[&] { sender.processPdf("fail:" + std::string(5000, 'e'), "1"); },
       "quonpush2 processPdf failed: " + std::string(4096, 'e') + " [... 904 bytes cut]"},
      {[&] { sender.processPdf("fail-silently", "1"); },
       "quonpush2 processPdf failed: the sender module gave no reason"},
      {[&] { sender.deactivate(); },
       "quonpush2 deactivate failed: fake: cannot release the device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const SenderError& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
  // Every message the plug-in handed over was given back to it.
  EXPECT_EQ(messages(), 0);
}

TEST(QUONSenderFactory, ProductionWiringBuildsSendersOnTheLoadedModule) {
  // Real clock and randomness, and a callback that ignores its int argument.
  time::SystemTime systemTime;
  time::SystemRandom random;
  auto deps = WorkerDependencies::production(
      SenderModule::load(fakeFolder("good") + "/quonpush2.so"), systemTime, random, [](int) {});
  // Any port value builds a sender; the plug-in message below shows the call reached the loaded
  // fake.
  auto sender = deps.makeSender(nlohmann::json::parse(R"({"any": "value"})"));
  try {
    sender->processPdf("fail:from the loaded module", "1");
    FAIL() << "no error";
  } catch (const SenderError& e) {
    EXPECT_EQ(e.pluginMessage(), "from the loaded module");
  }
}

}  // namespace
}  // namespace quonserver
