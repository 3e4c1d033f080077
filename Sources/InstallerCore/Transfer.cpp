#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

#include "InstallerCore/CacheFileSink.hpp"
#include "InstallerCore/CancellationWatch.hpp"
#include "InstallerCore/Download.hpp"
#include "InstallerCore/FeedBody.hpp"
#include "InstallerCore/HashedPrefix.hpp"
#include "InstallerCore/Manifest.hpp"
#include "InstallerCore/ResponseHead.hpp"
#include "InstallerCore/StallWatch.hpp"
#include "InstallerCore/StoppableThread.hpp"
#include "InstallerCore/TransferCurl.hpp"
#include "Platform/URLError.hpp"

namespace InstallerCore {
namespace {

using Clock = std::chrono::steady_clock;

// The longest the worker sleeps between looks at its transfer, the idle limit and the cancel
// flag; cancel() itself wakes it at once.
constexpr auto pollSlice = std::chrono::milliseconds(100);
constexpr int maximumRedirects = 16;

const std::string pausedMessage = "Download paused. Open the installer again to resume.";

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One run of a Transfer: the request, the file, the libcurl handles driven on a worker thread,
// and the state the worker's callbacks share with the waiting caller. The caller reads that
// state only after joining the worker.
class Exchange {
 public:
  Exchange(const std::optional<TransportOptions>& protocols, const Config& config,
           const std::optional<std::filesystem::path>& file, std::int64_t expected,
           const std::shared_ptr<Cancellation>& cancel, const Progress& progress,
           const DownloadTiming& timing, bool followDigest,
           std::shared_ptr<HashedPrefix> knownPrefix)
      : protocols_(protocols),
        config_(config),
        file_(file),
        expected_(expected),
        cancel_(cancel),
        progress_(progress),
        timing_(timing),
        followDigest_(followDigest),
        knownPrefix_(std::move(knownPrefix)) {}

  std::string run(const Platform::URL& url) {
    initialiseCurlOnce();
    append(headers_, "Accept-Encoding: identity");
    std::optional<std::string> range;
    if (file_) {
      sink_.emplace(*file_, expected_, followDigest_, std::move(knownPrefix_));
      range = sink_->range();
      if (auto validator = sink_->storedValidator(); range && validator) {
        append(headers_, "If-Range: " + *validator);
      }
    }
    configure(url, headers_.get(), range);
    // cancel() wakes the worker at once, whatever it waits for; it stops at its next turn. This
    // is the one way the cancellation reaches the worker: the caller only waits for the end.
    CancellationWatch watch(*cancel_, [this] { curl_multi_wakeup(multi_.get()); });
    {
      // Joined on every way out of this block, an exception's included: the worker uses this
      // object until it has ended.
      StoppableThread worker([this] { drive(); });
    }

    if (cancel_->isCancelled()) {
      throw InstallerError(pausedMessage);
    }
    if (error_) {
      std::rethrow_exception(error_);
    }
    require(!sink_ || sink_->offset() == expected_, "Incomplete download");
    return feed_ ? feed_->finish() : std::string();
  }

  // After run() in file mode: the SHA-512 of the bytes written to the file, when it is known.
  std::optional<std::string> writtenDigest() const {
    return sink_ ? sink_->digest() : std::nullopt;
  }

 private:
  // --- The caller's thread, before the worker starts. ---

  void configure(const Platform::URL& url, curl_slist* headers,
                 const std::optional<std::string>& range) {
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    if (!multi_ || !easy_) {
      throw std::bad_alloc();
    }
    CURL* easy = easy_.get();
    auto set = [&](CURLoption option, auto value) {
      if (CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
        throw Platform::URLError(code, curl_easy_strerror(code));
      }
    };
    errorText_[0] = '\0';
    set(CURLOPT_ERRORBUFFER, errorText_);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are ours to vet (onHead); libcurl never follows one by itself.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(CURLOPT_HTTPHEADER, headers);
    // libcurl decodes nothing: a coded image is refused, a coded feed decoded by FeedBody.
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(timing_.connectLimit.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timing_.totalLimit.count()));
    if (range) {
      set(CURLOPT_RANGE, range->c_str());
    }
    set(CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Exchange::onData);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
    set(CURLOPT_XFERINFODATA, this);
    if (protocols_) {
      for (const auto& entry : protocols_->connectTo) {
        append(connectTo_, entry);
      }
      if (connectTo_) {
        set(CURLOPT_CONNECT_TO, connectTo_.get());
      }
      if (!protocols_->caFile.empty()) {
        set(CURLOPT_CAINFO, protocols_->caFile.c_str());
        // Debian's libcurl also has a built-in CA path; the roots given replace both.
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      }
    }
    target(url.absoluteString(), url);
    started_ = Clock::now();
  }

  // Points the handle at a vetted URL (the first request or an accepted redirect).
  void target(const std::string& text, const Platform::URL& vetted) {
    requireSameTarget(text, vetted);
    currentURL_ = text;
    if (CURLcode code = curl_easy_setopt(easy_.get(), CURLOPT_URL, text.c_str());
        code != CURLE_OK) {
      throw Platform::URLError(code, curl_easy_strerror(code));
    }
  }

  // --- The worker thread: the serial queue on which every callback below runs. ---

  void drive() {
    try {
      CURLM* multi = multi_.get();
      CURL* easy = easy_.get();
      lastActivity_ = Clock::now();
      // The whole exchange, redirects included, is judged by what its bodies bring.
      stallWatch_.emplace(timing_.stallWindow, timing_.stallBytes, lastActivity_);
      checkMulti(curl_multi_add_handle(multi, easy));
      while (true) {
        // Woken by cancel(), or at the end of a slice: a stalled exchange ends here.
        if (cancel_->isCancelled()) {
          curl_multi_remove_handle(multi, easy);
          return complete(std::make_exception_ptr(
              Platform::URLError(CURLE_ABORTED_BY_CALLBACK, "The transfer was cancelled")));
        }
        int running = 0;
        checkMulti(curl_multi_perform(multi, &running));
        std::optional<CURLcode> finished;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE) {
            finished = message->data.result;
          }
        }
        if (finished) {
          curl_multi_remove_handle(multi, easy);
          if (redirect_) {
            followRedirect();
            checkMulti(curl_multi_add_handle(multi, easy));
            continue;
          }
          return complete(outcome(*finished));
        }
        checkMulti(
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(pollSlice.count()), nullptr));
      }
    } catch (...) {
      curl_multi_remove_handle(multi_.get(), easy_.get());
      complete(std::current_exception());
    }
  }

  static void checkMulti(CURLMcode code) {
    if (code != CURLM_OK) {
      throw Platform::URLError(code, curl_multi_strerror(code));
    }
  }

  void followRedirect() {
    auto [text, vetted] = std::move(*redirect_);
    redirect_.reset();
    target(text, vetted);
    // The whole exchange, redirects included, has one total time limit.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    long remaining = std::max(1L, static_cast<long>((timing_.totalLimit - elapsed).count()));
    curl_easy_setopt(easy_.get(), CURLOPT_TIMEOUT_MS, remaining);
    head_.clear();
    lastActivity_ = Clock::now();
    lastReceived_ = 0;
    errorText_[0] = '\0';
  }

  std::exception_ptr outcome(CURLcode result) {
    if (result == CURLE_OK) {
      return nullptr;
    }
    if (timedOut_ == TimeOut::idle) {
      return std::make_exception_ptr(
          Platform::URLError(CURLE_OPERATION_TIMEDOUT,
                             "Timeout was reached: no data received for " + idleLimitText()));
    }
    if (timedOut_ == TimeOut::trickle) {
      return std::make_exception_ptr(Platform::URLError(
          CURLE_OPERATION_TIMEDOUT, "Timeout was reached: fewer than " +
                                        std::to_string(timing_.stallBytes) + " bytes received in " +
                                        durationText(timing_.stallWindow)));
    }
    return std::make_exception_ptr(
        Platform::URLError(result, errorText_[0] ? errorText_ : curl_easy_strerror(result)));
  }

  std::string idleLimitText() const { return durationText(timing_.idleLimit); }

  static std::string durationText(std::chrono::milliseconds duration) {
    const auto milliseconds = duration.count();
    return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " seconds"
                                    : std::to_string(milliseconds) + " ms";
  }

  // The completion step: keep the first failure, flush and close the file. The caller, which
  // waits for the worker to end, reads the outcome after that.
  void complete(std::exception_ptr result) {
    if (!error_) {
      error_ = result;
    }
    if (sink_) {
      try {
        using Ending = CacheFileSink::Ending;
        // The first failure is the one reported.
        sink_->finish(cancel_->isCancelled()                    ? Ending::cancelled
                      : !error_ && sink_->offset() == expected_ ? Ending::succeeded
                                                                : Ending::failed);
      } catch (...) {
        if (!error_) {
          error_ = std::current_exception();
        }
      }
    }
  }

  // Response and data steps replace a recorded failure: their own message must not be hidden
  // by the cancellation error that follows the abort they cause.
  void fail(std::exception_ptr failure) { error_ = std::move(failure); }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    std::size_t length = size * count;
    try {
      return exchange->headLine(std::string_view(data, length)) ? length : 0;
    } catch (...) {
      exchange->fail(std::current_exception());
      return 0;
    }
  }

  bool headLine(std::string_view line) {
    lastActivity_ = Clock::now();
    if (head_.read(line) != ResponseHead::Line::end) {
      return true;
    }
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      return true;  // an interim response; the real one follows
    }
    return onHead(status);
  }

  // --- Security-critical: redirect vetting. A refused target is never contacted. ---
  // Returns whether the body of this response is wanted.
  bool onHead(long status) {
    if (isRedirectStatus(status) && head_.field("Location")) {
      // The proposed URL: Location resolved against the URL of this request (RFC 3986), by
      // the same parser that the policy uses. libcurl has not worked it out yet at this point.
      std::string target;
      try {
        target = Platform::URL(currentURL_).resolved(*head_.field("Location")).absoluteString();
      } catch (const std::invalid_argument&) {
        // No URL: the empty text, which the policy refuses.
      }
      try {
        auto vetted = config_.url(target);
        if (++redirects_ > maximumRedirects) {
          fail(std::make_exception_ptr(Platform::URLError(
              CURLE_TOO_MANY_REDIRECTS, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS))));
          return false;
        }
        // Stop this response here; drive() starts the request to the target.
        redirect_.emplace(std::move(target), std::move(vetted));
        return false;
      } catch (const InstallerError&) {
        // Refused: the redirect response itself is the final response.
        fail(std::current_exception());
      }
    }
    return onResponse(status);
  }
  // --- End of the security-critical part. ---

  bool onResponse(long status) {
    if (cancel_->isCancelled()) {
      fail(std::make_exception_ptr(InstallerError(pausedMessage)));
      return false;
    }
    if (status < 100 || status > 999) {
      fail(std::make_exception_ptr(InstallerError("Invalid HTTP response")));
      return false;
    }
    try {
      if (file_) {
        auto contentRange = head_.field("Content-Range");
        auto decision = rangeDecision(
            static_cast<int>(status), sink_->offset(),
            contentRange ? std::optional<std::string_view>(*contentRange) : std::nullopt,
            expected_);
        // A coded body is not the image's bytes, and no retry would change what the server or
        // a proxy on the way does: refused before the file or its validator is touched.
        require(contentCodings(head_.field("Content-Encoding")).empty(),
                "Download sent with a content coding");
        sink_->accept(decision, head_.field("ETag").value_or(""));
      } else {
        require(status == 200, "HTTP " + std::to_string(status));
        feed_.emplace(head_.field("Content-Type"), head_.field("Content-Encoding"), expected_);
      }
    } catch (...) {
      fail(std::current_exception());
      return false;
    }
    bodyAccepted_ = true;
    return true;
  }

  static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    std::size_t length = size * count;
    try {
      return exchange->receive(data, length) ? length : CURL_WRITEFUNC_ERROR;
    } catch (...) {
      exchange->fail(std::current_exception());
      return CURL_WRITEFUNC_ERROR;
    }
  }

  bool receive(const char* data, std::size_t length) {
    lastActivity_ = Clock::now();
    if (cancel_->isCancelled()) {
      fail(std::make_exception_ptr(InstallerError(pausedMessage)));
      return false;
    }
    if (!bodyAccepted_) {
      fail(std::make_exception_ptr(InstallerError("Invalid HTTP response")));
      return false;
    }
    // Checked before anything of the chunk is written: the file never grows past the image.
    if (static_cast<std::uint64_t>(length) > static_cast<std::uint64_t>(expected_ - received())) {
      fail(std::make_exception_ptr(InstallerError("Download exceeds expected size")));
      return false;
    }
    if (sink_) {
      sink_->write(std::string_view(data, length));
    } else {
      feed_->add(std::string_view(data, length));
    }
    bodyBytes_ += static_cast<std::int64_t>(length);
    if (progress_) {
      progress_(received(), expected_);
    }
    return true;
  }

  // The bytes of the body so far: on disk in file mode (a resumed file's included), as sent
  // otherwise.
  std::int64_t received() const { return sink_ ? sink_->offset() : feed_ ? feed_->received() : 0; }

  static int onProgress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* exchange = static_cast<Exchange*>(self);
    auto now = Clock::now();
    curl_off_t activity = received + sent;
    if (activity != exchange->lastReceived_) {
      exchange->lastReceived_ = activity;
      exchange->lastActivity_ = now;
    }
    // libcurl's own low-speed limit averages over seconds and fires late; this is the idle time.
    if (now - exchange->lastActivity_ >= exchange->timing_.idleLimit) {
      exchange->timedOut_ = TimeOut::idle;
      return 1;
    }
    if (exchange->stallWatch_->stalled(exchange->bodyBytes_, now)) {
      exchange->timedOut_ = TimeOut::trickle;
      return 1;
    }
    return 0;
  }

  // Fixed for the run.
  const std::optional<TransportOptions>& protocols_;
  const Config& config_;
  const std::optional<std::filesystem::path>& file_;
  const std::int64_t expected_;
  const std::shared_ptr<Cancellation>& cancel_;
  const Progress& progress_;
  const DownloadTiming& timing_;
  const bool followDigest_;
  std::shared_ptr<HashedPrefix> knownPrefix_;

  // The lists outlive the handles that point at them; the easy handle goes before the multi.
  HeaderList headers_, connectTo_;
  MultiHandle multi_;
  EasyHandle easy_;
  char errorText_[CURL_ERROR_SIZE] = {};
  Clock::time_point started_;

  // Written by the worker while the caller waits; read by the caller after the join.
  std::optional<FeedBody> feed_;  // memory mode, once a 200 answer has come
  std::exception_ptr error_;
  std::optional<CacheFileSink> sink_;

  // The worker's own.
  ResponseHead head_;
  std::optional<std::pair<std::string, Platform::URL>> redirect_;
  std::string currentURL_;
  int redirects_ = 0;
  bool bodyAccepted_ = false;
  // Which of the transfer's own time limits ended the exchange, if one did: silent for the idle
  // limit, or too few bytes in the stall window.
  enum class TimeOut { none, idle, trickle };
  TimeOut timedOut_ = TimeOut::none;
  std::optional<StallWatch> stallWatch_;
  std::int64_t bodyBytes_ = 0;  // of every response of the exchange
  Clock::time_point lastActivity_;
  curl_off_t lastReceived_ = 0;
};

}  // namespace

Transfer::Transfer(std::optional<TransportOptions> protocols, Config config,
                   std::optional<std::filesystem::path> file, std::int64_t expected,
                   std::shared_ptr<Cancellation> cancel, Progress progress)
    : protocols_(std::move(protocols)),
      config_(std::move(config)),
      file_(std::move(file)),
      expected_(expected),
      cancel_(std::move(cancel)),
      progress_(std::move(progress)) {}

std::string Transfer::run(const Platform::URL& url) {
  if (!cancel_) {
    throw std::invalid_argument("Transfer needs a Cancellation");
  }
  writtenDigest_.reset();
  Exchange exchange(protocols_, config_, file_, expected_, cancel_, progress_, timing_,
                    followDigest_, std::exchange(knownPrefix_, nullptr));
  auto body = exchange.run(url);
  writtenDigest_ = exchange.writtenDigest();
  return body;
}

void followWrittenDigest(Transfer& transfer, std::shared_ptr<HashedPrefix> prefix) {
  transfer.followDigest_ = true;
  transfer.knownPrefix_ = std::move(prefix);
}

std::optional<std::string> writtenFileDigest(const Transfer& transfer) {
  return transfer.writtenDigest_;
}

void useTiming(Transfer& transfer, DownloadTiming timing) {
  transfer.timing_ = std::move(timing);
}

}  // namespace InstallerCore
