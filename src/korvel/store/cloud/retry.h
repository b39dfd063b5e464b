// Retries of cloud requests: throttling (429, 503) and transient failures (408, 500, 502, 504,
// lost connections, timeouts) are sent again after an exponential backoff with jitter, within a
// count and a total time. A request that never got a connection is retried only within the
// client's connect timeout, so that a silent or absent endpoint is given up after about that long.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "korvel/store/cloud/http_client.h"

namespace korvel::store::cloud {

struct RetryPolicy {
  int max_retries = 8;
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{10'000};
  std::chrono::milliseconds max_total{120'000};  // no retry starts after this long
};

bool is_retryable_status(long status);

// The backoff before retry `attempt` (1 for the first retry): initial × 2^(attempt−1), capped at
// the maximum, then scaled by a random factor in [0.5, 1] so that racing clients spread out.
std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int attempt);

struct RetriedResponse {
  HttpResponse response;
  // An earlier attempt may have reached the server and taken effect (a lost response, a timeout
  // or a 5xx): a conditional write that now fails its condition may have met it itself.
  bool earlier_attempt_ambiguous = false;
};

// Sends the request built by `make` (called again for each attempt, so signatures and dates are
// fresh) until a response that is not retryable, or the policy runs out; the last failure is
// returned then.
std::expected<RetriedResponse, TransportError> send_with_retry(HttpClient& client, const RetryPolicy& policy,
                                                               const std::function<HttpRequest()>& make);

}  // namespace korvel::store::cloud
