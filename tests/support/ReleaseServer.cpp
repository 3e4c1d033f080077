#include "support/ReleaseServer.hpp"

#include <httplib.h>

#include <strings.h>
#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace TalvoTest {
namespace {

TestCertificate makeAuthority() {
  CertificateRequest request;
  request.subject = {{"O", "Talvo Test"}, {"CN", "Talvo Test Release Server CA"}};
  request.certificateAuthority = true;
  // A path length of 0 lets this authority sign server certificates but no further authority below
  // it.
  request.pathLength = 0;
  return TestCertificate::selfSigned(request);
}

// The start of a "bytes=N-" or "bytes=N-M" range; nothing for any other form (which the
// server then ignores, answering with the whole file).
std::optional<std::int64_t> rangeStart(const std::string& value) {
  constexpr std::string_view prefix = "bytes=";
  if (value.rfind(prefix, 0) != 0 || value.find(',') != std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest(value);
  rest.remove_prefix(prefix.size());
  auto dash = rest.find('-');
  // A dash in first place is the suffix form: "bytes=-500" asks for the last 500 bytes and has no
  // start to return.
  if (dash == std::string_view::npos || dash == 0) {
    return std::nullopt;
  }
  std::int64_t start = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + dash, start);
  // The number must fill everything before the dash. "bytes=100-" gives 100, while "bytes=12x-"
  // stops parsing at the x and is refused.
  if (error != std::errc() || end != rest.data() + dash || start < 0) {
    return std::nullopt;
  }
  return start;
}

}  // namespace

// Header names compare without regard to case, and the first match wins when a header was sent
// more than once.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

ReleaseServer::ReleaseServer(std::vector<std::string> hostNames, int port)
    : hostNames_(std::move(hostNames)), authority_(makeAuthority()) {
  // Must come before the first use of front(), which is undefined on an empty vector.
  if (hostNames_.empty()) {
    throw std::invalid_argument("ReleaseServer needs at least one host name");
  }
  CertificateRequest leafRequest;
  leafRequest.subject = {{"O", "Talvo Test"}, {"CN", hostNames_.front()}};
  // Every host name goes in here because TLS clients match the host against these names; the
  // subject above carries just the first.
  leafRequest.dnsNames = hostNames_;
  leafRequest.extendedKeyUsage = {"serverAuth"};
  auto leaf = authority_.issue(leafRequest);
  caFile_ = directory_ / "ca.pem";
  authority_.writeCertificate(caFile_);
  leaf.writeCertificate(directory_ / "server.pem");
  leaf.writePrivateKey(directory_ / "server.key");

  server_ = std::make_unique<httplib::SSLServer>((directory_ / "server.pem").c_str(),
                                                 (directory_ / "server.key").c_str());
  if (!server_->is_valid()) {
    throw std::runtime_error("ReleaseServer: TLS setup failed");
  }
  // In seconds. An idle kept-alive connection occupies a worker until this runs out, so a short
  // value keeps stop() from waiting long in join().
  server_->set_keep_alive_timeout(1);
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  // Covers both ways of binding: bind_to_any_port() reports failure as a negative number, and a
  // failed bind_to_port() skips the assignment above. Throwing here is still simple, as no thread
  // has been started.
  if (port_ <= 0) {
    throw std::runtime_error("ReleaseServer: cannot bind to 127.0.0.1" +
                             (port == 0 ? std::string() : ":" + std::to_string(port)));
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The server's stop() acts on a running server, so the constructor returns only once it is
  // running; otherwise an early stop() could join a thread that goes on listening.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ReleaseServer::~ReleaseServer() {
  stop();
}

// The order matters: the flag is set under the mutex so that no waiter misses it, the notification
// then ends stalls and pauses, and only after that can join() finish. The joinable() check lets
// the destructor call this again after an explicit stop().
void ReleaseServer::stop() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

InstallerCore::TransportOptions ReleaseServer::transport() const {
  return transport(hostNames_);
}

InstallerCore::TransportOptions ReleaseServer::transport(
    const std::vector<std::string>& hosts) const {
  InstallerCore::TransportOptions options;
  for (const auto& host : hosts) {
    options.connectTo.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
  }
  options.caFile = caFile_.string();
  return options;
}

std::string ReleaseServer::url(const std::string& path) const {
  return url(hostNames_.front(), path);
}

// No port is written, so the client uses 443, the port that transport() redirects.
std::string ReleaseServer::url(const std::string& host, const std::string& path) const {
  return "https://" + host + path;
}

std::string ReleaseServer::publish(const std::string& path, std::string bytes,
                                   std::optional<std::string> etag) {
  std::lock_guard guard(mutex_);
  // Appended piece by piece: GCC 12 at -O2 takes "literal" + std::string&& for an overlapping
  // copy and warns (-Wrestrict) where there is none.
  std::string tag = etag ? *etag
                         : std::string("\"")
                               .append(std::to_string(++etagCounter_))
                               .append("-")
                               .append(std::to_string(bytes.size()))
                               .append("\"");
  // The tag had to be built first, since it reads the size of the bytes moved away here. Sharing
  // them as const lets a handler finish with the old bytes while a new publish() or unpublish()
  // changes the map.
  resources_[path] = Resource{std::make_shared<const std::string>(std::move(bytes)), tag};
  return tag;
}

void ReleaseServer::unpublish(const std::string& path) {
  std::lock_guard guard(mutex_);
  resources_.erase(path);
}

void ReleaseServer::queueFaults(const std::string& path, const std::vector<Fault>& faults) {
  std::lock_guard guard(mutex_);
  auto& queue = queued_[path];
  queue.insert(queue.end(), faults.begin(), faults.end());
}

void ReleaseServer::setPersistentFault(const std::string& path, const Fault& fault) {
  std::lock_guard guard(mutex_);
  persistent_[path] = fault;
}

void ReleaseServer::releaseStalls() {
  {
    std::lock_guard guard(mutex_);
    // A counter rather than a flag: it frees the handlers waiting now, while a stall that begins
    // later remembers the new value and waits for the next call.
    ++stallGeneration_;
  }
  changed_.notify_all();
}

std::size_t ReleaseServer::stalledCount() const {
  std::lock_guard guard(mutex_);
  return stalled_;
}

std::vector<RecordedRequest> ReleaseServer::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

std::size_t ReleaseServer::requestCount() const {
  std::lock_guard guard(mutex_);
  return requests_.size();
}

// Counts all requests recorded so far, so it returns at once when enough have already come, and
// false on timeout.
bool ReleaseServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Each call uses up one queued fault before the persistent one applies. Queueing a default Fault
// therefore gives one normal answer ahead of a persistent fault.
Fault ReleaseServer::nextFault(const std::string& path) {
  std::lock_guard guard(mutex_);
  if (auto queue = queued_.find(path); queue != queued_.end() && !queue->second.empty()) {
    Fault fault = queue->second.front();
    queue->second.pop_front();
    return fault;
  }
  if (auto persistent = persistent_.find(path); persistent != persistent_.end()) {
    return persistent->second;
  }
  return Fault{};
}

bool ReleaseServer::waitInStall() {
  std::unique_lock lock(mutex_);
  auto generation = stallGeneration_;
  ++stalled_;
  // Bounded, so that a forgotten stall cannot hang a test run for ever.
  changed_.wait_for(lock, std::chrono::minutes(5),
                    [&] { return stopping_ || stallGeneration_ != generation; });
  --stalled_;
  // True only for a release; running out of time or stopping gives false, and stopping wins if
  // both happened.
  return !stopping_ && stallGeneration_ != generation;
}

// Sleeps for the delay but ends early on stop(). Other notifications on the shared condition
// variable wake it only to check the flag and sleep on.
bool ReleaseServer::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, delay, [&] { return stopping_; });
  return !stopping_;
}

void ReleaseServer::record(RecordedRequest request) {
  {
    std::lock_guard guard(mutex_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

void ReleaseServer::handle(const httplib::Request& constRequest, httplib::Response& response) {
  // cpp-httplib would apply its own idea of the range on top of ours (and ignores If-Range):
  // ranges are done by hand below, so its parsed copy must go.
  auto& request = const_cast<httplib::Request&>(constRequest);
  request.ranges.clear();

  RecordedRequest seen;
  seen.method = request.method;
  seen.path = request.path;
  seen.host = request.get_header_value("Host");
  for (const auto& [name, value] : request.headers) {
    seen.headers.emplace_back(name, value);
  }

  // Taken before the resource is looked up, so a request that ends in 404 uses up a queued fault
  // too.
  Fault fault = nextFault(request.path);
  std::optional<Resource> resource;
  {
    std::lock_guard guard(mutex_);
    if (auto found = resources_.find(request.path); found != resources_.end()) {
      resource = found->second;
    }
  }

  auto finish = [&](int status) {
    response.status = status;
    seen.status = status;
    // Moves the record away, so finish() may run once per request. It runs before the answer is
    // sent: a test that sees the request cannot conclude that the client has its body.
    record(std::move(seen));
  };

  if (fault.stallBeforeResponse) {
    // Recorded with status 0 before the wait, so a test can see the request while it hangs. The
    // 503 set afterwards does not change the record.
    finish(0);
    waitInStall();
    response.status = 503;
    return;
  }
  if (fault.redirectTo) {
    response.set_header("Location", *fault.redirectTo);
    response.set_content("redirected\n", "text/plain");
    return finish(fault.redirectStatus);
  }
  if (!resource) {
    response.set_content("not found\n", "text/plain");
    return finish(404);
  }
  const std::int64_t size = static_cast<std::int64_t>(resource->bytes->size());
  // Comes after the 404 check, unlike a redirect, so a status fault needs a published resource;
  // 416 also reports its size.
  if (fault.status) {
    if (*fault.status == 416) {
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
    }
    return finish(*fault.status);
  }

  const std::string etag = fault.etag ? *fault.etag : resource->etag;
  if (!fault.omitETag) {
    response.set_header("ETag", etag);
  }

  // Range and If-Range as RFC 9110 has them: a range is honoured only without If-Range or when
  // If-Range names the current, strong entity tag; otherwise the whole file is sent.
  int status = 200;
  std::int64_t start = 0;
  if (auto range = request.has_header("Range") ? rangeStart(request.get_header_value("Range"))
                                               : std::nullopt;
      range && !fault.ignoreRange) {
    bool ifRangeHolds = true;
    if (request.has_header("If-Range")) {
      auto ifRange = request.get_header_value("If-Range");
      ifRangeHolds = ifRange == etag && etag.rfind("W/", 0) != 0 && !fault.omitETag;
    }
    if (ifRangeHolds) {
      // The last valid start is size - 1: of 1000 bytes, "bytes=999-" yields one byte and
      // "bytes=1000-" yields 416. An empty resource refuses every range.
      if (*range >= size) {
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        return finish(416);
      }
      status = 206;
      start = *range;
    }
  }
  if (status == 206 && !fault.omitContentRange) {
    // Without an override, a start of 400 in 1000 bytes gives "bytes 400-999/1000".
    response.set_header("Content-Range", fault.contentRange ? *fault.contentRange
                                                            : "bytes " + std::to_string(start) +
                                                                  "-" + std::to_string(size - 1) +
                                                                  "/" + std::to_string(size));
  } else if (status == 200 && fault.contentRange) {
    response.set_header("Content-Range", *fault.contentRange);
  }

  // A copy of its own, so the faults below alter this answer and not the published bytes; shared
  // because the callbacks use it after handle() has returned.
  auto body =
      std::make_shared<std::string>(resource->bytes->substr(static_cast<std::size_t>(start)));
  if (fault.gzip) {
    *body = gzipped(*body);
    response.set_header("Content-Encoding", "gzip");
  }
  if (fault.contentEncoding) {
    response.set_header("Content-Encoding", *fault.contentEncoding);
  }
  if (fault.extraBytes > 0) {
    body->append(static_cast<std::size_t>(fault.extraBytes), 'X');
  } else if (fault.extraBytes < 0) {
    // The reduction is capped at the body's size, so taking 50 bytes from a body of 20 leaves it
    // empty instead of wrapping below zero.
    body->resize(body->size() -
                 std::min(body->size(), static_cast<std::size_t>(-fault.extraBytes)));
  }

  if (fault.cutAfterLastByte) {
    // Announced, never sent: the client has every byte and still sees the body end short.
    body->push_back('X');
    // A body of 100 bytes becomes 101 with the drop at 100, replacing any dropAfter the fault had.
    fault.dropAfter = static_cast<std::int64_t>(body->size()) - 1;
  }

  finish(status);
  // Writes the body from `offset`, at most `length` bytes of it, as the fault allows.
  auto send = [this, body, fault](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    // Offsets, and so dropAfter and stallAfter, count from the start of this body, not of the
    // resource, which differs in a ranged answer.
    auto sent = static_cast<std::int64_t>(offset);
    if (fault.dropAfter && sent >= *fault.dropAfter) {
      return false;  // drops the connection: the clean way to cut a body short
    }
    if (fault.stallAfter && sent >= *fault.stallAfter) {
      if (!waitInStall()) {
        return false;
      }
    }
    if (fault.chunkDelay.count() > 0 && !pause(fault.chunkDelay)) {
      return false;
    }
    // Cuts the piece so that it ends exactly on a coming limit. With chunkSize 64 and dropAfter
    // 100, the calls send 64 bytes, then 36, and the third drops the connection.
    std::size_t count = std::min(length, fault.chunkSize);
    for (auto limit : {fault.dropAfter, fault.stallAfter}) {
      if (limit && *limit > sent) {
        count = std::min(count, static_cast<std::size_t>(*limit - sent));
      }
    }
    return sink.write(body->data() + offset, count);
  };
  const std::string type = fault.contentType.value_or("application/octet-stream");
  if (fault.framing != BodyFraming::contentLength) {
    auto provider = [body, send](std::size_t offset, httplib::DataSink& sink) {
      // Without an announced length the server keeps asking for more, so the end of the body has
      // to be signalled with done().
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      return send(offset, body->size() - offset, sink);
    };
    if (fault.framing == BodyFraming::chunked) {
      response.set_chunked_content_provider(type, provider);
    } else {
      // With neither a length nor chunks, the closing of the connection is what marks the end of
      // the body.
      response.set_header("Connection", "close");
      response.set_content_provider(type, provider);
    }
    return;
  }
  if (body->empty()) {
    // A content provider of length 0 would make cpp-httplib switch to a chunked body.
    response.set_content("", type);
    return;
  }
  // The announced length is that of the altered body, including extra bytes and the one byte that
  // is never sent.
  response.set_content_provider(body->size(), type, send);
}

}  // namespace TalvoTest
