// SPDX-License-Identifier: Apache-2.0
// IPP printing through libcups: Get-Printer-Attributes to learn whether PDF is taken, Get-Jobs
// to find a job a crashed relay submitted already, Print-Job, then Get-Job-Attributes until the
// job ends. Certificates of ipps printers are checked here, before any request goes out.
#include "plugins/ipp_printer.h"

#include <cups/cups.h>
#include <cups/http.h>
#include <cups/ipp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "plugins/folder_spool.h"

namespace quonserver::senders {

namespace {

// Connecting, and each request's wait for the printer, end after this.
constexpr int kConnectMillis = 30000;
// httpSetTimeout takes seconds as a double, which is why this limit is not in milliseconds like
// the connect limit above.
constexpr double kRequestSeconds = 30.0;
// Following a job: the first look soon (short jobs end quickly), then no more than one request
// every two seconds.
constexpr std::chrono::milliseconds kFirstPoll{100};
// Doubling from kFirstPoll reaches this cap after five waits: 100, 200, 400, 800 and 1600 ms, then
// 2000 ms each time after that.
constexpr std::chrono::milliseconds kLongestPoll{2000};
// Print-Job writes the document to the connection in pieces of at most this many bytes (64 KiB).
// For example, a 200 KiB document goes out as 64, 64, 64 and 8 KiB.
constexpr std::size_t kChunk = 64 * 1024;
// This is the only document format submitted. print() refuses a printer whose
// document-format-supported list lacks this exact string.
constexpr const char* kPdf = "application/pdf";

// These deleters let std::unique_ptr own libcups and OpenSSL objects. Each throw in Session or in
// the request helpers still closes the connection and frees messages, credentials and
// certificates.
struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

struct CredentialsFree {
  void operator()(cups_array_t* c) const { httpFreeCredentials(c); }
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// The password for one request: given once, so that a wrong one ends in a refusal instead of
// a loop of retries.
struct PasswordTurn {
  // Points at the IppTarget's password, so the target must outlive the Session holding this turn.
  // An empty password means none is offered.
  const std::string* password = nullptr;
  // Counts the answers given for the current request. send() and submit() set it back to zero
  // before each request.
  int given = 0;
};

// libcups calls this on an authentication challenge. It returns the password the first time for
// each request, then nullptr after that. It also returns nullptr when there is no turn or no
// password, which ends libcups' retrying as a refusal.
const char* passwordFor(const char*, http_t*, const char*, const char*, void* data) {
  auto* turn = static_cast<PasswordTurn*>(data);
  if (!turn || !turn->password || turn->password->empty() || turn->given > 0) return nullptr;
  ++turn->given;
  return turn->password->c_str();
}

// Collects each string value of an attribute that may be null. Values without a string form are
// skipped, and a null attribute yields an empty vector.
std::vector<std::string> strings(ipp_attribute_t* attribute) {
  std::vector<std::string> values;
  for (int i = 0; attribute && i < ippGetCount(attribute); ++i) {
    if (const char* s = ippGetString(attribute, i, nullptr)) values.emplace_back(s);
  }
  return values;
}

// Builds a comma-separated list: {"a", "b"} gives "a, b", and an empty vector gives an empty
// string.
std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
  return out;
}

// Returns the first string value of the named attribute, searched in any group. It gives an empty
// string when the attribute is absent or has no string form.
std::string stringOf(ipp_t* ipp, const char* name) {
  const char* s = ippGetString(ippFindAttribute(ipp, name, IPP_TAG_ZERO), 0, nullptr);
  return s ? s : "";
}

// Only the three printer-state enum values get names. Any other value becomes "unknown".
std::string printerStateName(int state) {
  switch (state) {
    case IPP_PSTATE_IDLE:
      return "idle";
    case IPP_PSTATE_PROCESSING:
      return "processing";
    case IPP_PSTATE_STOPPED:
      return "stopped";
    default:
      return "unknown";
  }
}

// Takes the libcups keyword for the job-state value, for example 7 gives "canceled". The number
// itself is shown only when libcups returns no name.
std::string jobStateName(int state) {
  const char* name = ippEnumString("job-state", state);
  return name ? name : std::to_string(state);
}

// Turns a Get-Printer-Attributes response into a PrinterState. The "none" keyword is dropped, so
// an empty reasons list means the printer reports nothing.
PrinterState stateOf(ipp_t* attributes) {
  PrinterState state;
  state.state = printerStateName(
      ippGetInteger(ippFindAttribute(attributes, "printer-state", IPP_TAG_ENUM), 0));
  for (auto& reason :
       strings(ippFindAttribute(attributes, "printer-state-reasons", IPP_TAG_ZERO))) {
    if (reason != "none") state.reasons.push_back(std::move(reason));
  }
  state.message = stringOf(attributes, "printer-state-message");
  return state;
}

// A job of ours the printer still lists.
struct KnownJob {
  // Stays 0 until a job-id attribute is read. findJob ignores jobs left at 0.
  int id = 0;
  // The raw job-state enum, which print() compares against the IPP_JSTATE_* values.
  int state = 0;
};

// One conversation with the printer: a connection, the user and the password on this thread.
class Session {
 public:
  // Connects during construction, so an existing Session always has an open connection and, for
  // ipps, a verified certificate. target_ and user_ are references, so the IppTarget and the user
  // string must outlive the Session.
  Session(const IppTarget& target, const std::string& scheme, const std::string& host, int port,
          std::string resource, const std::string& user)
      : target_(target), resource_(std::move(resource)), user_(user) {
    // cupsSetUser and the password callback are per-thread libcups state. The session and every
    // request it makes therefore belong on the thread that built it.
    turn_.password = &target.password;
    if (!target.user.empty()) cupsSetUser(target.user.c_str());
    // Always ours: libcups' own asks on a terminal.
    cupsSetPasswordCB2(passwordFor, &turn_);
    // ipps uses TLS from the first byte. ipp encrypts only if the server asks for it.
    const bool tls = scheme == "ipps";
    errno = 0;  // what a failed connect leaves is the reason shown
    // Beyond host and port, the arguments mean: no pre-resolved address list, any address family,
    // blocking mode (1) and no cancel flag.
    http_.reset(httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC,
                             tls ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED, 1,
                             kConnectMillis, nullptr));
    if (!http_) {
      throw std::runtime_error("cannot reach the printer " + target.uri + ": " + lastError(errno));
    }
    // Every later request on this connection waits at most kRequestSeconds.
    httpSetTimeout(http_.get(), kRequestSeconds, nullptr, nullptr);
    // The certificate is checked before any request goes out, so neither the password nor the
    // document is sent to an ipps peer that failed the check.
    if (tls) verifyPeer(host);
  }

  // Leaves this thread's callback as passwordFor with null data, which makes it answer nullptr. A
  // later libcups prompt on this thread then finds no dangling pointer to turn_.
  ~Session() { cupsSetPasswordCB2(passwordFor, nullptr); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A job's operation names the job right after the printer: printers check the order.
  Ipp request(ipp_op_t op, int jobId = 0) const {
    // ippNewRequest puts the charset and language attributes first. After them come printer-uri,
    // then job-id (only when positive), then requesting-user-name.
    Ipp request(ippNewRequest(op));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 target_.uri.c_str());
    if (jobId > 0)
      ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 user_.c_str());
    return request;
  }

  // Sends the request; a reply with an error status throws, naming `what`.
  Ipp send(Ipp request, const std::string& what) {
    // Each request gets a fresh allowance, so the password can be offered once here even if an
    // earlier request already used it.
    turn_.given = 0;
    // cupsDoRequest takes ownership of the request message, hence release(). A null response
    // leaves its reason in cupsLastError for check() to read.
    Ipp response(cupsDoRequest(http_.get(), request.release(), resource_.c_str()));
    check(response.get(), what);
    return response;
  }

  // Print-Job with the document as its data; returns the printer's job-id.
  int submit(Ipp request, std::string_view document) {
    // A request answered with 401 is sent again with the credentials libcups then holds.
    for (int attempt = 0;; ++attempt) {
      turn_.given = 0;
      // cupsSendRequest does not free the request, so the original stays intact for a retry. Each
      // attempt sends a fresh copy with the same operation and a request id raised by the attempt
      // number, for example 1 and then 2.
      Ipp copy(ippNew());
      ippCopyAttributes(copy.get(), request.get(), 0, nullptr, nullptr);
      ippSetOperation(copy.get(), ippGetOperation(request.get()));
      ippSetRequestId(copy.get(), ippGetRequestId(request.get()) + attempt);
      // The length covers the request's attributes and the document.
      http_status_t status = cupsSendRequest(http_.get(), copy.get(), resource_.c_str(),
                                             ippLength(copy.get()) + document.size());
      // Writing continues only while libcups reports HTTP_STATUS_CONTINUE. The first other status
      // stops the loop, and cupsGetResponse below then reads whatever the printer answered.
      for (std::size_t sent = 0; status == HTTP_STATUS_CONTINUE && sent < document.size();) {
        const std::size_t n = std::min(kChunk, document.size() - sent);
        status = cupsWriteRequestData(http_.get(), document.data() + sent, n);
        sent += n;
      }
      Ipp response(cupsGetResponse(http_.get(), resource_.c_str()));
      // A retry happens only on the first attempt, and only when the printer answered
      // not-authenticated while the connection now holds an authorization string to resend. A
      // second refusal falls through to check().
      if (!response && cupsLastError() == IPP_STATUS_ERROR_NOT_AUTHENTICATED && attempt == 0 &&
          httpGetAuthString(http_.get())) {
        continue;
      }
      check(response.get(), "submitting the document");
      // A success reply without an integer job-id leaves nothing to follow, so it is reported as
      // an error rather than treated as job 0.
      ipp_attribute_t* id = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
      if (!id) throw std::runtime_error(target_.uri + " took the document but gave no job-id");
      return ippGetInteger(id, 0);
    }
  }

 private:
  // Prefers the errno saved before connecting, because a failed connect leaves the socket's reason
  // there. Otherwise it uses libcups' last error text, or "no answer" when that text is empty.
  std::string lastError(int savedErrno) const {
    const char* cups = cupsLastErrorString();
    if (savedErrno != 0) return std::strerror(savedErrno);
    return cups && *cups ? cups : "no answer";
  }

  // Returns quietly for a non-null response whose status is in the successful range (up to
  // successful-ok-conflicting-attributes). Otherwise it throws one of three messages: an
  // authentication refusal at IPP or HTTP level, an unsupported document format, or a general
  // failure with the HTTP status number.
  void check(ipp_t* response, const std::string& what) const {
    const ipp_status_t status = cupsLastError();
    if (response && status <= IPP_STATUS_OK_CONFLICTING) return;
    const std::string why = cupsLastErrorString() ? cupsLastErrorString() : ippErrorString(status);
    const http_status_t httpStatus = httpGetStatus(http_.get());
    // The authentication message depends on whether a password was configured. It names the port's
    // "user" and "password" fields but never includes the password itself.
    if (status == IPP_STATUS_ERROR_NOT_AUTHORIZED || status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
        status == IPP_STATUS_ERROR_FORBIDDEN ||
        status == IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED ||
        httpStatus == HTTP_STATUS_UNAUTHORIZED || httpStatus == HTTP_STATUS_FORBIDDEN) {
      throw std::runtime_error(
          "the printer " + target_.uri + " refused " + what + " (" + why + "): " +
          (target_.password.empty()
               ? "it asks for a user name and password; give them as the port's \"user\" and "
                 "\"password\""
               : "it did not accept the user name and password of the port's \"user\" and "
                 "\"password\""));
    }
    // Print-Job can still be refused with this status even after print() found PDF in the
    // printer's list.
    if (status == IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED) {
      throw std::runtime_error("the printer " + target_.uri +
                               " does not accept PDF: print through a print server's queue for "
                               "it (CUPS), which converts");
    }
    throw std::runtime_error("the printer " + target_.uri + " failed " + what + ": " + why +
                             " (HTTP " + std::to_string(httpStatus) + ")");
  }

  // The printer's certificate must chain to the port's caFile, or to the system's trust store
  // without one, and name the host: libcups itself only reports what it was given.
  void verifyPeer(const std::string& host) const {
    cups_array_t* raw = nullptr;
    // httpCopyCredentials hands back an array the caller must free. It is wrapped in a unique_ptr
    // right after this check.
    if (httpCopyCredentials(http_.get(), &raw) != 0 || !raw) {
      throw std::runtime_error("the printer " + target_.uri + " sent no certificate");
    }
    std::unique_ptr<cups_array_t, CredentialsFree> credentials(raw);
    std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
    std::unique_ptr<X509, X509Free> leaf;
    // The first certificate that decodes becomes the leaf, and the rest become untrusted
    // intermediates. Entries that do not decode as DER are skipped.
    for (auto* c = static_cast<http_credential_t*>(cupsArrayFirst(raw)); c;
         c = static_cast<http_credential_t*>(cupsArrayNext(raw))) {
      const auto* der = static_cast<const unsigned char*>(c->data);
      // d2i_X509 advances der, which is a local copy, so the credential's own data pointer stays
      // untouched.
      X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->datalen));
      if (!cert) continue;
      if (!leaf) {
        leaf.reset(cert);
      } else {
        sk_X509_push(chain.get(), cert);
      }
    }
    if (!leaf) throw std::runtime_error("the printer " + target_.uri + " sent no certificate");
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    // An empty caFile loads OpenSSL's default trust locations. A given caFile is loaded instead of
    // them, so only that file's CAs are trusted.
    const bool loaded =
        target_.caFile.empty()
            ? X509_STORE_set_default_paths(store.get()) == 1
            : X509_STORE_load_locations(store.get(), target_.caFile.c_str(), nullptr) == 1;
    if (!loaded) {
      // Clears this thread's OpenSSL error queue so the load failure does not surface in a later
      // OpenSSL call.
      ERR_clear_error();
      throw std::runtime_error("cannot read the CA file " + target_.caFile);
    }
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
    // leaf and chain stay owned by the unique_ptrs here; the context only borrows them while
    // verifying.
    X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), chain.get());
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    const bool trusted = X509_verify_cert(context.get()) == 1;
    // The verification error is read from the context, which keeps it apart from the error queue
    // cleared next.
    const int error = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    if (!trusted) {
      throw std::runtime_error("the printer " + target_.uri +
                               " is not trusted: " + X509_verify_cert_error_string(error) +
                               (target_.caFile.empty()
                                    ? " (checked against the system's CAs)"
                                    : " (checked against " + target_.caFile + ")"));
    }
  }

  // These refer to the owning IppPrinter's target and user name. A Session is only ever created
  // inside one IppPrinter call.
  const IppTarget& target_;
  std::string resource_;
  const std::string& user_;
  // Passed to libcups as the callback data, so passwordFor counts answers for this session.
  PasswordTurn turn_;
  // The connection is owned by the session and closed when the session is destroyed.
  Http http_;
};

// Sends Get-Printer-Attributes, narrowed by requested-attributes, and turns the reply into a
// PrinterState.
PrinterState askState(Session& session) {
  Ipp request = session.request(IPP_OP_GET_PRINTER_ATTRIBUTES);
  static const char* const kWanted[] = {"printer-state", "printer-state-reasons",
                                        "printer-state-message", "document-format-supported"};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                std::size(kWanted), nullptr, kWanted);
  Ipp response = session.send(std::move(request), "Get-Printer-Attributes");
  return stateOf(response.get());
}

// Returns an empty vector when the printer names no formats; print() treats that as not accepting
// PDF.
std::vector<std::string> formatsOf(Session& session) {
  Ipp request = session.request(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "document-format-supported");
  Ipp response = session.send(std::move(request), "Get-Printer-Attributes");
  return strings(ippFindAttribute(response.get(), "document-format-supported", IPP_TAG_ZERO));
}

// The newest job of this name the printer lists, in any state.
std::optional<KnownJob> findJob(Session& session, const std::string& name) {
  // which-jobs "all" also lists completed, aborted and canceled jobs still kept in the printer's
  // history. That lets a job finished before a relay crash be found.
  Ipp request = session.request(IPP_OP_GET_JOBS);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  static const char* const kWanted[] = {"job-id", "job-name", "job-state"};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                std::size(kWanted), nullptr, kWanted);
  Ipp response = session.send(std::move(request), "Get-Jobs");
  std::optional<KnownJob> newest;
  KnownJob job;
  std::string jobName;
  // Closes the job gathered so far. It keeps the job when it has an id, the wanted name, and an id
  // higher than the best so far, then resets for the next job. For example, jobs 12 and 15 both
  // named "quonserver-job-42" leave 15.
  auto take = [&] {
    if (job.id > 0 && jobName == name && (!newest || job.id > newest->id)) newest = job;
    job = {};
    jobName.clear();
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a;
       a = ippNextAttribute(response.get())) {
    const char* attributeName = ippGetName(a);
    if (!attributeName) {  // between two jobs
      take();
      continue;
    }
    // Attributes outside the job group, such as the operation attributes leading the response, are
    // skipped.
    if (ippGetGroupTag(a) != IPP_TAG_JOB) continue;
    const std::string_view n(attributeName);
    if (n == "job-id") job.id = ippGetInteger(a, 0);
    if (n == "job-state") job.state = ippGetInteger(a, 0);
    if (n == "job-name" && ippGetString(a, 0, nullptr)) jobName = ippGetString(a, 0, nullptr);
  }
  // No separator follows the last job, so it is closed here.
  take();
  return newest;
}

struct JobStatus {
  int state = 0;
  std::vector<std::string> reasons;
  std::string message;
};

// A missing job-state reads as 0, which matches no IPP_JSTATE_* value. follow() then keeps polling
// until its deadline.
JobStatus jobStatus(Session& session, int jobId) {
  Ipp request = session.request(IPP_OP_GET_JOB_ATTRIBUTES, jobId);
  static const char* const kWanted[] = {"job-state", "job-state-reasons", "job-state-message"};
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                std::size(kWanted), nullptr, kWanted);
  Ipp response =
      session.send(std::move(request), "Get-Job-Attributes for job " + std::to_string(jobId));
  JobStatus status;
  status.state = ippGetInteger(ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM), 0);
  status.reasons = strings(ippFindAttribute(response.get(), "job-state-reasons", IPP_TAG_ZERO));
  status.message = stringOf(response.get(), "job-state-message");
  return status;
}

// Only an error status in the reply matters here. A throw from this call becomes part of
// follow()'s timeout message.
void cancelJob(Session& session, int jobId) {
  Ipp request = session.request(IPP_OP_CANCEL_JOB, jobId);
  session.send(std::move(request), "Cancel-Job for job " + std::to_string(jobId));
}

std::string seconds(std::chrono::seconds s) {
  return std::to_string(s.count()) + " s";
}

// Waits for the job's end; completed returns, anything else throws.
void follow(Session& session, const IppTarget& target, int jobId) {
  // The deadline counts from the start of following. With the default 600 s jobTimeout, the job
  // must complete within about 600 s of this line.
  const auto deadline = std::chrono::steady_clock::now() + target.jobTimeout;
  auto pause = kFirstPoll;
  while (true) {
    const JobStatus status = jobStatus(session, jobId);
    if (status.state == IPP_JSTATE_COMPLETED) return;
    // Before throwing, asks the printer for its own reasons as extra context. A failure of that
    // request is swallowed, so the job's error is still the one reported.
    if (status.state == IPP_JSTATE_ABORTED || status.state == IPP_JSTATE_CANCELED) {
      std::string printerSays;
      try {
        const PrinterState printer = askState(session);
        if (!printer.reasons.empty())
          printerSays = "printer-state-reasons: " + joined(printer.reasons);
        if (!printer.message.empty())
          printerSays +=
              (printerSays.empty() ? "" : "; ") + ("printer-state-message: " + printer.message);
      } catch (const std::exception&) {
      }
      throw std::runtime_error(
          "the printer " + target.uri + " " +
          (status.state == IPP_JSTATE_ABORTED ? "aborted" : "cancelled") + " job " +
          std::to_string(jobId) + " (job-state-reasons: " + joined(status.reasons) +
          (status.message.empty() ? "" : "; job-state-message: " + status.message) +
          (printerSays.empty() ? "" : "; " + printerSays) + ")");
    }
    // Gives up when the next sleep would reach the deadline, instead of sleeping past it. For
    // example, with 1.5 s left and a 2 s pause, the job is cancelled now, so it does not print
    // after the error is reported.
    if (std::chrono::steady_clock::now() + pause >= deadline) {
      std::string cancelled = "cancelled it";
      try {
        cancelJob(session, jobId);
      } catch (const std::exception& e) {
        cancelled = "could not cancel it: " + std::string(e.what());
      }
      throw std::runtime_error(
          "job " + std::to_string(jobId) + " at " + target.uri + " did not finish within " +
          seconds(target.jobTimeout) + " (job-state " + jobStateName(status.state) +
          ", job-state-reasons: " + joined(status.reasons) + "); " + cancelled);
    }
    std::this_thread::sleep_for(pause);
    // Doubles the pause, capped at kLongestPoll.
    pause = std::min(pause * 2, kLongestPoll);
  }
}

}  // namespace

// Drops the spool file name's last four characters (its ".pdf") and prefixes "quonserver-", so
// "job-42.pdf" gives "quonserver-job-42". The same job id always yields the same name, which is
// what lets findJob recognise an earlier submission.
std::string ippJobName(std::string_view jobIdJson) {
  std::string name = spoolFileName(jobIdJson);
  name.resize(name.size() - 4);  // ".pdf"
  return "quonserver-" + name;
}

// Splits the URI once; each Session reuses the parts. Statuses below HTTP_URI_STATUS_OK are
// errors, while warnings still pass. With no port in the URI, libcups fills port_ with the
// scheme's default.
IppPrinter::IppPrinter(IppTarget target) : target_(std::move(target)) {
  char scheme[32], userInfo[256], host[256], resource[1024];
  if (httpSeparateURI(HTTP_URI_CODING_ALL, target_.uri.c_str(), scheme, sizeof scheme, userInfo,
                      sizeof userInfo, host, sizeof host, &port_, resource,
                      sizeof resource) < HTTP_URI_STATUS_OK) {
    throw std::invalid_argument("port uri \"" + target_.uri + "\" is not a usable address");
  }
  scheme_ = scheme;
  host_ = host;
  resource_ = resource;
  // Without a configured user, requests carry the libcups user name for this process.
  user_ = target_.user.empty() ? cupsUser() : target_.user;
}

// One Session serves every step of a print, so all steps share one connection and one certificate
// check. PDF support is checked first, and the job search comes before Print-Job. A relay
// restarted after a crash therefore follows or skips the job it already sent instead of printing
// it twice.
void IppPrinter::print(std::string_view document, std::string_view jobIdJson) {
  const std::string name = ippJobName(jobIdJson);
  Session session(target_, scheme_, host_, port_, resource_, user_);
  const auto formats = formatsOf(session);
  if (std::find(formats.begin(), formats.end(), kPdf) == formats.end()) {
    throw std::runtime_error(
        "the printer " + target_.uri + " does not accept PDF (it takes " +
        (formats.empty() ? std::string("no format it names") : joined(formats)) +
        "): print through a print server's queue for it (CUPS), which "
        "converts");
  }
  // Pending, held, processing and stopped jobs fall to the default branch and are followed rather
  // than resubmitted.
  if (auto known = findJob(session, name)) {
    switch (known->state) {
      case IPP_JSTATE_COMPLETED:
        return;  // printed before the relay last stopped
      case IPP_JSTATE_ABORTED:
      case IPP_JSTATE_CANCELED:
        break;  // printed nothing: submit again
      default:
        return follow(session, target_, known->id);
    }
  }
  Ipp request = session.request(IPP_OP_PRINT_JOB);
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, name.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               kPdf);
  // If follow() throws after a successful submit, the job remains in the printer's history, and
  // the next print call for this job id finds it by name.
  const int jobId = session.submit(std::move(request), document);
  follow(session, target_, jobId);
}

// Opens a fresh connection for every query; no Session is kept between calls.
PrinterState IppPrinter::state() {
  Session session(target_, scheme_, host_, port_, resource_, user_);
  return askState(session);
}

}  // namespace quonserver::senders
