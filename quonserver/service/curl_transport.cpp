// libcurl behind HttpTransport. One easy handle per transport: the options common to every
// request are set once, and each request sets all the rest, so that nothing but the
// connection cache carries over from one request to the next.
#include "quonserver/service/curl_transport.h"

#include <curl/curl.h>
#include <curl/header.h>
#include <fmt/format.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "quonserver/service/file_digest.h"
#include "quonserver/service/request_url.h"
#include "quonserver/text/url_text.h"

namespace quonserver::service {

namespace {

constexpr long kMaxRedirects = 30;
// libcurl's receive buffer. (OpenSSL's read-ahead would save a recv per TLS record, but
// libcurl 7.88 asks OpenSSL only for decrypted data pending, so bytes read ahead stall it.)
constexpr long kReceiveBuffer = 256 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Where the body goes: into memory (a service reply) or into a file, hashed on the way (a
// document), and the most it may grow to once decoded (0: no limit). Stopping in the write
// callback keeps memory and disk bounded even for a small compressed reply that inflates hugely.
struct BodySink {
  std::string* body = nullptr;
  int file = -1;
  FileDigest* digest = nullptr;    // with a file: told of every block written
  std::string* staging = nullptr;  // with a file: what is not yet written to it
  std::size_t written = 0;         // bytes in the file
  std::size_t size = 0;
  std::size_t cap = 0;
  bool started = false;
  bool overCap = false;
  bool outOfMemory = false;
  std::string failure = {};  // no exception may cross libcurl's C frames
};

// The longest wait for data once connected: the transfer is abandoned once no byte (header or
// body) has arrived for `limit`. Connecting has its own limit (CURLOPT_CONNECTTIMEOUT_MS).
// libcurl's low-speed limit averages over several seconds, too loose for short time-outs.
struct IdleWatch {
  CURL* curl = nullptr;
  std::chrono::steady_clock::duration limit{};
  bool connected = false;  // the clock runs only between connecting and the end of a reply
  std::chrono::steady_clock::time_point lastActivity{};
  curl_off_t lastTotal = 0;
  bool expired = false;

  void sawBytes(std::chrono::steady_clock::time_point now) { lastActivity = now; }
};

// The bounds on a reply as a whole (ReplyDeadlines): its headers complete within `headerLimit`
// of sending the request, and its body at `minBytesPerSecond` or more over each `window`.
// Both restart with each request of a redirect chain.
struct ReplyPace {
  std::chrono::steady_clock::duration headerLimit{};
  std::size_t minBytesPerSecond = 0;
  std::chrono::steady_clock::duration window{};
  bool sent = false;  // a request went out: from here on an over-long header is what fails
  std::chrono::steady_clock::time_point sentAt{};
  bool headerBytes = false;  // some of the headers came: a trickle rather than silence
  bool headersDone = false;
  bool windowOpen = false;
  std::chrono::steady_clock::time_point windowStart{};
  curl_off_t windowStartBytes = 0;
  enum class Expired { no, headers, body } expired = Expired::no;

  void requestSent(std::chrono::steady_clock::time_point now) {
    sent = true;
    sentAt = now;
    headerBytes = false;
    headersDone = false;
    windowOpen = false;
  }
  // From the progress callback; false when the reply is too slow.
  bool onTime(std::chrono::steady_clock::time_point now, curl_off_t received) {
    if (!headersDone) {
      if (now - sentAt < headerLimit) return true;
      expired = Expired::headers;
      return false;
    }
    if (!windowOpen || now - windowStart >= window) {
      const double seconds = std::chrono::duration<double>(window).count();
      if (windowOpen && static_cast<double>(received - windowStartBytes) <
                            static_cast<double>(minBytesPerSecond) * seconds) {
        expired = Expired::body;
        return false;
      }
      windowOpen = true;
      windowStart = now;
      windowStartBytes = received;
    }
    return true;
  }
};

struct Transfer {
  const time::TimeSource* time = nullptr;
  BodySink sink;
  IdleWatch idle;
  const std::function<void(std::uint64_t)>* onReceived = nullptr;  // the request's, if any
  const std::function<bool()>* cancelled = nullptr;                // the request's, if any
  bool cancelledNow = false;
  curl_off_t reported = 0;  // body bytes last told to onReceived
  ReplyPace pace;
};

// The announced length of an unencoded body, or -1. A compressed body's length says nothing
// about its decoded size.
curl_off_t plainLength(CURL* curl) {
  curl_header* encoding = nullptr;
  if (curl_easy_header(curl, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) == CURLHE_OK) {
    return -1;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length;
}

// Appends to the file, whole or not at all as far as the caller can tell.
bool writeAll(int fd, const char* data, std::size_t n, std::size_t offset) {
  while (n > 0) {
    const ssize_t written = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    offset += static_cast<std::size_t>(written);
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

// A document reaches the file in blocks of this size rather than in TLS records of 16 KiB: one
// write call per block, and the page cache's work per call, are paid 64 times less often. A
// document that never fills a block is never written.
constexpr std::size_t kFileBlock = kBodyInMemoryUpTo;

// Writes what is staged; false (with the reason in the sink) when the file cannot take it.
bool writeStaged(BodySink& sink, std::string_view block) {
  if (block.empty()) return true;
  if (!writeAll(sink.file, block.data(), block.size(), sink.written)) {
    sink.failure = std::strerror(errno);
    return false;
  }
  sink.digest->written(block);
  sink.written += block.size();
  return true;
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* transferPtr) {
  auto* transfer = static_cast<Transfer*>(transferPtr);
  const std::size_t n = size * count;
  transfer->idle.sawBytes(transfer->time->steadyNow());
  BodySink& sink = transfer->sink;
  curl_off_t length = -1;
  if (!sink.started) {
    sink.started = true;
    length = plainLength(transfer->idle.curl);
    // A body announced larger than the cap is refused before any of it is kept.
    if (sink.cap > 0 && length > 0 && static_cast<std::uint64_t>(length) > sink.cap) {
      sink.overCap = true;
      return 0;
    }
  }
  if (sink.cap > 0 && n > sink.cap - std::min(sink.cap, sink.size)) {
    sink.overCap = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  try {
    if (sink.file >= 0) {
      std::string& staging = *sink.staging;
      if (staging.size() + n > kFileBlock) {
        if (!writeStaged(sink, staging)) return 0;
        staging.clear();
      }
      if (n > kFileBlock) {
        if (!writeStaged(sink, std::string_view(data, n))) return 0;
      } else {
        staging.append(data, n);
      }
    } else {
      // The announced length sizes the body at once instead of growing it by doubling.
      if (length > 0) sink.body->reserve(static_cast<std::size_t>(length));
      sink.body->append(data, n);
    }
  } catch (const std::bad_alloc&) {
    sink.outOfMemory = true;
    return 0;
  } catch (const std::runtime_error& e) {
    sink.failure = e.what();
    return 0;
  }
  sink.size += n;
  return n;
}

std::size_t sawHeader(char* /*data*/, std::size_t size, std::size_t count, void* transferPtr) {
  auto* transfer = static_cast<Transfer*>(transferPtr);
  IdleWatch& idle = transfer->idle;
  idle.sawBytes(transfer->time->steadyNow());
  transfer->pace.headerBytes = true;
  if (size * count <= 2) {
    long status = 0;
    curl_easy_getinfo(idle.curl, CURLINFO_RESPONSE_CODE, &status);
    // An interim reply (100, 103) is followed by the real one's headers.
    if (status >= 200) transfer->pace.headersDone = true;
    // The blank line ending a redirect's headers: a new connection may follow, under the
    // connect limit, not the idle clock.
    if (status >= 300 && status < 400) idle.connected = false;
  }
  return size * count;
}

int connectedNow(void* transferPtr, char* /*ip*/, char* /*localIp*/, int /*port*/,
                 int /*localPort*/) {
  auto* transfer = static_cast<Transfer*>(transferPtr);
  const auto now = transfer->time->steadyNow();
  transfer->idle.connected = true;
  transfer->idle.sawBytes(now);
  transfer->pace.requestSent(now);
  return CURL_PREREQFUNC_OK;
}

int checkPace(void* transferPtr, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
              curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(transferPtr);
  if (transfer->cancelled && (*transfer->cancelled)()) {
    transfer->cancelledNow = true;
    return 1;
  }
  if (dlnow > transfer->reported && transfer->onReceived) {
    transfer->reported = dlnow;
    (*transfer->onReceived)(static_cast<std::uint64_t>(dlnow));
  }
  IdleWatch& watch = transfer->idle;
  if (!watch.connected) return 0;
  const auto now = transfer->time->steadyNow();
  if (dlnow + ulnow != watch.lastTotal) {
    watch.lastTotal = dlnow + ulnow;
    watch.lastActivity = now;
  } else if (now - watch.lastActivity >= watch.limit) {
    watch.expired = true;
    return 1;
  }
  return transfer->pace.onTime(now, dlnow) ? 0 : 1;
}

double secondsOf(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string describe(CURL* curl, CURLcode code, const char* errorBuffer, const HttpRequest& request,
                     const Transfer& transfer) {
  const double timeout = request.timeout;
  if (code == CURLE_WRITE_ERROR && transfer.sink.overCap) {
    return fmt::format("{} larger than {} bytes once decoded",
                       request.bodyFile >= 0 ? "document" : "reply", transfer.sink.cap);
  }
  if (code == CURLE_WRITE_ERROR && transfer.sink.outOfMemory) return "out of memory for the reply";
  if (code == CURLE_WRITE_ERROR && !transfer.sink.failure.empty()) {
    if (request.bodyFile < 0) return transfer.sink.failure;
    return "cannot write the document into " + request.bodyFileFolder + ": " +
           transfer.sink.failure;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.cancelledNow) return "cancelled";
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    const ReplyPace& pace = transfer.pace;
    if (pace.expired == ReplyPace::Expired::headers) {
      // A peer that sent nothing at all is silent, whichever clock noticed first.
      if (!pace.headerBytes)
        return fmt::format("timed out after {:g} s", secondsOf(pace.headerLimit));
      return fmt::format("response headers not complete within {:g} s",
                         secondsOf(pace.headerLimit));
    }
    if (pace.expired == ReplyPace::Expired::body) {
      return fmt::format("reply body slower than {} bytes/s over {:g} s", pace.minBytesPerSecond,
                         secondsOf(pace.window));
    }
  }
  // libcurl holds one header line at a time in a buffer of fixed size and reports a longer
  // line as running out of memory.
  if (code == CURLE_OUT_OF_MEMORY && transfer.pace.sent) {
    return fmt::format("response header line larger than {} bytes", CURL_MAX_HTTP_HEADER);
  }
  const bool idleExpired = transfer.idle.expired;
  std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  if (idleExpired && code == CURLE_ABORTED_BY_CALLBACK) code = CURLE_OPERATION_TIMEDOUT;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("timed out after {:g} s", timeout);
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
      return osErrno == ECONNREFUSED ? "connection refused" : detail;
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long result = X509_V_OK;
      curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &result);
      if (result != X509_V_OK) {
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
      }
      return "certificate verify failed: " + detail;
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return fmt::format("Exceeded {} redirects.", kMaxRedirects);
    default:
      return detail;
  }
}

// TLS set-up failures after which the CA bundle is looked at again: it may have gone.
bool tlsSetupFailed(CURLcode code) {
  return code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM ||
         code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION;
}

std::string missingCaMessage(const std::string& caFile) {
  return "Could not find a suitable TLS CA certificate bundle, invalid path: " + caFile;
}

// What curl_easy_perform does, less its poll of an idle wake-up socket before every request:
// the transfer is driven first and waited for only while it has to wait for the network.
// libcurl's own timers still bound each wait, and the progress callback still runs at least
// once a second.
CURLcode performOnce(CURLM* multi, CURL* curl, char* errorBuffer) {
  CURLMcode added = curl_multi_add_handle(multi, curl);
  if (added != CURLM_OK) {
    std::snprintf(errorBuffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(added));
    return CURLE_FAILED_INIT;
  }
  CURLMcode state = CURLM_OK;
  for (int running = 1;;) {
    state = curl_multi_perform(multi, &running);
    if (state != CURLM_OK || running == 0) break;
    state = curl_multi_wait(multi, nullptr, 0, 1000, nullptr);
    if (state != CURLM_OK) break;
  }
  CURLcode code = CURLE_FAILED_INIT;  // unless libcurl says how the transfer ended
  if (state != CURLM_OK) {
    std::snprintf(errorBuffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(state));
  } else {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) code = message->data.result;
    }
  }
  curl_multi_remove_handle(multi, curl);  // the connection stays in the multi's cache
  return code;
}

}  // namespace

// The easy handle keeps every option that is the same for all requests; perform() sets only
// what differs. The callbacks' state lives here too, so their data pointers are set once.
struct CurlTransport::Handle {
  struct Deleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  // Declared first, so that it goes last: the kept connections belong to it.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, Deleter> curl;
  Transfer transfer{};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The CA bundle the options name; checked on the file system only when it changes or after
  // a TLS set-up failure, not before every request.
  std::string caFile;
  bool caChecked = false;
};

CurlTransport::CurlTransport(const time::TimeSource& time, bool reuseConnections,
                             ReplyDeadlines deadlines)
    : handle_(std::make_unique<Handle>()),
      reuseConnections_(reuseConnections),
      deadlines_(deadlines) {
  handle_->transfer.time = &time;
  globalInit();
  handle_->multi.reset(curl_multi_init());
  handle_->curl.reset(curl_easy_init());
  if (!handle_->multi || !handle_->curl)
    throw std::runtime_error("cannot create an HTTP client handle");
  CURL* curl = handle_->curl.get();
  Transfer* transfer = &handle_->transfer;
  transfer->idle.curl = curl;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle_->errorBuffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "quonserver/" QUON_VERSION);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Redirects: 301/302/303 turn a POST into a GET, 307/308 keep it; the Authorization header
  // is dropped when host, port or scheme change (CURLOPT_UNRESTRICTED_AUTH stays off).
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Cookies live for one request's redirect chain only: the engine is on, and perform()
  // empties it before each request.
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, connectedNow);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, sawHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkPace);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer);
  if (!reuseConnections_) {
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }
}

CurlTransport::~CurlTransport() = default;

HttpResponse CurlTransport::perform(const HttpRequest& request) {
  HttpResponse response;
  if (!(request.timeout > 0)) {
    response.error = fmt::format("invalid time-out {:g} s", request.timeout);
    return response;
  }
  CURL* curl = handle_->curl.get();
  // The given CA file is the only trust anchor; a folder is used as hashed CA folder.
  if (request.caFile != handle_->caFile || !handle_->caChecked) {
    std::error_code ec;
    const bool https =
        text::equalsIgnoringCase(std::string_view(request.url).substr(0, 8), "https://");
    if (https && !std::filesystem::exists(request.caFile, ec)) {
      // Checked first so that the message names the file rather than a TLS failure.
      response.error = missingCaMessage(request.caFile);
      return response;
    }
    if (std::filesystem::is_directory(request.caFile, ec)) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(curl, CURLOPT_CAPATH, request.caFile.c_str());
    } else {
      curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    handle_->caFile = request.caFile;
    handle_->caChecked = https;  // a plain request has not looked for the file
  }

  Slist headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    headers.release();
    headers.reset(next);
  };
  addHeader("Accept: */*");
  addHeader("Expect:");  // no 100-continue round trip
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);

  handle_->errorBuffer[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
  // A time-out bounds connecting and each wait for data; the reply as a whole is bounded by
  // the deadlines (ReplyDeadlines), loose enough for a large document on a slow link.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::ceil(request.timeout * 1000)));
  Transfer& transfer = handle_->transfer;
  std::optional<FileDigest> digest;
  std::string staging;
  if (request.bodyFile >= 0) {
    if (::ftruncate(request.bodyFile, 0) != 0) {
      response.error = "cannot empty the document's file in " + request.bodyFileFolder + ": " +
                       std::strerror(errno);
      return response;
    }
    try {
      digest.emplace(request.bodyFile);
      staging.reserve(kFileBlock);
    } catch (const std::bad_alloc&) {
      response.error = "out of memory for the document";
      return response;
    } catch (const std::runtime_error& e) {
      response.error = e.what();
      return response;
    }
  }
  transfer.sink = {.body = &response.body,
                   .file = request.bodyFile,
                   .digest = digest ? &*digest : nullptr,
                   .staging = &staging,
                   .cap = request.maxBody};
  const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(request.timeout));
  transfer.idle = {.curl = curl, .limit = timeout};
  transfer.pace = {.headerLimit = deadlines_.headers
                                      ? std::chrono::steady_clock::duration(*deadlines_.headers)
                                      : timeout,
                   .minBytesPerSecond = deadlines_.minBytesPerSecond,
                   .window = deadlines_.window};
  transfer.onReceived = request.onReceived ? &request.onReceived : nullptr;
  transfer.reported = 0;
  transfer.cancelled = request.cancelled ? &request.cancelled : nullptr;
  transfer.cancelledNow = false;
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  CURLcode code = performOnce(handle_->multi.get(), curl, handle_->errorBuffer);
  // The last block goes to the file before the sink lets go of it; a body that fits in one
  // block stays where it is.
  const bool inMemory = code == CURLE_OK && digest && transfer.sink.written == 0;
  const bool flushed =
      code != CURLE_OK || !digest || inMemory || writeStaged(transfer.sink, staging);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  transfer.sink.body = nullptr;
  transfer.sink.digest = nullptr;
  transfer.sink.staging = nullptr;
  transfer.onReceived = nullptr;
  transfer.cancelled = nullptr;
  if (code != CURLE_OK) {
    digest.reset();  // stops reading a file that is cut off
    if (tlsSetupFailed(code)) {
      handle_->caChecked = false;
      std::error_code ec;
      if (!std::filesystem::exists(request.caFile, ec)) {
        response.error = missingCaMessage(request.caFile);
        response.body.clear();
        return response;
      }
    }
    response.error = describe(curl, code, handle_->errorBuffer, request, transfer);
    response.cancelled = code == CURLE_ABORTED_BY_CALLBACK && transfer.cancelledNow;
    response.body.clear();
    return response;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (digest) {
    if (!flushed) {
      response = HttpResponse{.error = "cannot write the document into " + request.bodyFileFolder +
                                       ": " + transfer.sink.failure};
      return response;
    }
    response.bodySize = transfer.sink.written;
    try {
      if (inMemory) digest->written(staging);
      response.sha256 = digest->finish();
    } catch (const std::runtime_error& e) {
      response = HttpResponse{.error = e.what()};
      return response;
    }
    if (inMemory) response.body = std::move(staging);
  }
  return response;
}

}  // namespace quonserver::service
