/*
 * Repeats a request until an answer settles it or the budget is spent, sleeping on the calling
 * thread in between. send_with_retry judges each outcome by is_retryable_status or by the error's
 * maybe_sent, and remembers whether an earlier attempt may have taken effect.
 */
#include "korvel/store/cloud/retry.h"

#include <algorithm>
#include <random>
#include <thread>

namespace korvel::store::cloud {

bool is_retryable_status(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::chrono::milliseconds backoff_delay(const RetryPolicy& policy, int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  double ms = static_cast<double>(policy.initial_backoff.count());
  // With 100 ms and a cap of 10000 ms, attempt 3 gives 400, while attempt 8 reaches 12800 and is
  // cut to 10000 below.
  for (int i = 1; i < attempt && ms < static_cast<double>(policy.max_backoff.count()); ++i) ms *= 2;
  ms = std::min(ms, static_cast<double>(policy.max_backoff.count()));
  std::uniform_real_distribution<double> jitter(0.5, 1.0);
  return std::chrono::milliseconds(static_cast<long long>(ms * jitter(rng)));
}

std::expected<RetriedResponse, TransportError> send_with_retry(HttpClient& client, const RetryPolicy& policy,
                                                               const std::function<HttpRequest()>& make) {
  const auto start = std::chrono::steady_clock::now();
  bool ambiguous = false;
  for (int attempt = 0;; ++attempt) {
    auto result = client.send(make());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const bool unconnected = !result && !result.error().maybe_sent;
    // attempt counts from 0, so a max_retries of 8 allows nine sends.
    const bool out_of_budget = attempt >= policy.max_retries || elapsed >= policy.max_total ||
                               (unconnected && elapsed >= client.connect_timeout());
    if (result) {
      if (!is_retryable_status(result->status) || out_of_budget) {
        // Once the budget is spent, even a 503 is returned as a response and not as an error. The
        // flag speaks of earlier attempts only, not of this one.
        return RetriedResponse{std::move(*result), ambiguous};
      }
      // Throttling answers mean the request was refused; other 5xx leave the outcome open.
      if (result->status != 429 && result->status != 503) ambiguous = true;
    } else {
      if (out_of_budget) return std::unexpected(std::move(result.error()));
      if (result.error().maybe_sent) ambiguous = true;
    }
    std::this_thread::sleep_for(backoff_delay(policy, attempt + 1));
  }
}

}  // namespace korvel::store::cloud
