// SPDX-License-Identifier: Apache-2.0
// What the worker and start-up need of the service client; lets tests put a fake in its place.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "quonserver/service/document.h"
#include "quonserver/service/download_folder.h"
#include "quonserver/service/reply.h"

namespace quonserver::service {

// Query parameters: name to JSON value (rendered as Python's str() renders it; null drops the
// parameter, an array repeats it).
using Params = std::map<std::string, nlohmann::json>;

class Requester {
 public:
  virtual ~Requester() = default;
  // GET with output=json added to `params` (the caller's mapping is changed in place),
  // retried until the service answers 200. Throws on transport failures.
  virtual Reply get(const std::string& url, Params& params, double timeout = 10,
                    bool authorizationRequired = true) = 0;
  // A document: like get, but an answer other than 200 ends the request after `attempts` tries
  // (a 401 that gets a fresh token at once is not counted): throws NotOkError, since a
  // document may be gone for good. The body goes into a file of `folder`, within its
  // maxDocumentBytes, and comes back mapped (one of up to 1 MiB stays in memory);
  // DocumentFileError when the folder cannot take a file.
  virtual Document getBounded(const std::string& url, Params& params, double timeout, int attempts,
                              const DownloadFolder& folder) = 0;
  // From now on a getBounded under way is abandoned, with RequestCancelled, as soon as
  // `cancelled` returns true (within about a second); so is one about to start. Other
  // requests are not affected: they are short and bounded by their time-out. Called from the
  // thread that makes the requests; a requester that cannot abandon a download ignores it.
  virtual void cancelDownloadsWhen(std::function<bool()> /*cancelled*/) {}
  // Once `interrupt` is asked to stop, every request (one under way within about a second, and
  // the pause between two tries at once) ends with RequestCancelled. An empty token stops
  // nothing. Same thread as the requests; a requester that cannot abandon a request ignores it.
  virtual void interruptRequestsWith(std::stop_token /*interrupt*/) {}
  // The same with a fresh mapping, for calls that pass no params.
  Reply get(const std::string& url, double timeout = 10) {
    Params p;
    return get(url, p, timeout, true);
  }
};

}  // namespace quonserver::service
