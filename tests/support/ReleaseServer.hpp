#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "InstallerCore/Download.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestBytes.hpp"
#include "support/TestCertificates.hpp"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace TalvoTest {

// How a body is delimited: by Content-Length (the default), by chunked transfer coding, or by
// closing the connection after it (no Content-Length at all).
enum class BodyFraming { contentLength, chunked, untilClose };

// How the server misbehaves for one request. Fields combine; the defaults answer like the
// release server: 200, or 206 for a range that If-Range allows, 416 past the end, with ETag.
struct Fault {
  std::optional<int> status;              // answer this status with an empty body (416 with
                                          // "Content-Range: bytes */SIZE")
  std::optional<std::string> redirectTo;  // answer `redirectStatus` with this Location
  int redirectStatus = 302;
  std::optional<std::int64_t> dropAfter;    // cut the connection after this many body bytes
  std::optional<std::int64_t> stallAfter;   // go silent after this many body bytes, until
                                            // releaseStalls() or the server stops
  bool stallBeforeResponse = false;         // accept the request and send nothing at all
  std::chrono::milliseconds chunkDelay{0};  // slow body: a pause before each chunk
  std::size_t chunkSize = 64 * 1024;
  std::optional<std::string> contentRange;     // this Content-Range instead of the right one
  bool omitContentRange = false;               // a 206 without Content-Range
  std::int64_t extraBytes = 0;                 // +1: one byte too many; -1: one too few
  bool cutAfterLastByte = false;               // every byte sent, the end announced one byte later
                                               // and the connection cut before it
  bool gzip = false;                           // the body gzip-encoded, Content-Encoding: gzip
  std::optional<std::string> contentEncoding;  // a Content-Encoding field of this value (a
                                               // second one beside `gzip`'s own)
  std::optional<std::string> contentType;      // this Content-Type of the body
  bool omitETag = false;
  std::optional<std::string> etag;  // this ETag instead of the resource's
  bool ignoreRange = false;         // 200 with the whole file even for a valid range
  BodyFraming framing = BodyFraming::contentLength;
};

// One request as the server saw it, with the status it answered.
struct RecordedRequest {
  std::string method, path, host;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  // The value of a header (names compare case-insensitively), or nothing when absent.
  std::optional<std::string> header(const std::string& name) const;
};

// An HTTPS release server on 127.0.0.1 with a certificate for `hostNames` issued by a test CA
// made for it, serving published files by path with ETag, Range, If-Range, 206, 200 and 416
// done by hand, and scripted faults per path. Clients reach it through transport(): the URLs
// keep their host and port 443.
class ReleaseServer {
 public:
  // On a free port that the system picks, or on `port` (a benchmark's setting; throws when it
  // is taken).
  explicit ReleaseServer(std::vector<std::string> hostNames, int port = 0);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // Stops the server for good, as a server that went down: stalled answers end and every later
  // connection to its port is refused.
  void stop();

  int port() const noexcept { return port_; }
  const std::vector<std::string>& hostNames() const noexcept { return hostNames_; }
  const std::filesystem::path& caFile() const noexcept { return caFile_; }
  const TestCertificate& certificateAuthority() const noexcept { return authority_; }

  // Every host name connected to this server, trusting only the test CA.
  InstallerCore::TransportOptions transport() const;
  // The given host names connected to this server (a name outside the certificate fails TLS).
  InstallerCore::TransportOptions transport(const std::vector<std::string>& hosts) const;
  // "https://" + host (the first host name by default) + path.
  std::string url(const std::string& path) const;
  std::string url(const std::string& host, const std::string& path) const;

  // Serves `bytes` at `path` (replacing what was there) with the given ETag, or a fresh strong
  // one when none is given; returns the ETag.
  std::string publish(const std::string& path, std::string bytes,
                      std::optional<std::string> etag = std::nullopt);
  void unpublish(const std::string& path);

  // Faults for the next requests to `path`, one per request, in order.
  void queueFaults(const std::string& path, const std::vector<Fault>& faults);
  // A fault for every request to `path` once its queue is empty (nothing resets it).
  void setPersistentFault(const std::string& path, const Fault& fault);
  // Lets every answer that is stalled at this moment go on; one that stalls later waits for the
  // next call.
  void releaseStalls();
  // How many answers are stalled at this moment (a request is recorded before its answer
  // reaches the stall).
  std::size_t stalledCount() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits (up to `timeout`) until at least `count` requests have arrived.
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  struct Resource {
    std::shared_ptr<const std::string> bytes;
    std::string etag;
  };
  void handle(const httplib::Request& request, httplib::Response& response);
  Fault nextFault(const std::string& path);
  // Waits until the stall is released (true) or the server stops (false).
  bool waitInStall();
  bool pause(std::chrono::milliseconds delay);
  void record(RecordedRequest request);

  std::vector<std::string> hostNames_;
  TemporaryDirectory directory_{"talvo-release-server"};
  TestCertificate authority_;
  std::filesystem::path caFile_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Resource> resources_;
  std::map<std::string, std::deque<Fault>> queued_;
  std::map<std::string, Fault> persistent_;
  std::vector<RecordedRequest> requests_;
  std::uint64_t stallGeneration_ = 0;
  std::size_t stalled_ = 0;
  bool stopping_ = false;
  int etagCounter_ = 0;
};

}  // namespace TalvoTest
