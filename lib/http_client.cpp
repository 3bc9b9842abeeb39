// The portable part of the HTTP client: the process-wide time-out scale.
#include "lib/http_client.h"

#include <atomic>

namespace tarvelo::http {

namespace {
std::atomic<double> g_scale{1.0};
}

ScopedTimeoutScale::ScopedTimeoutScale(double factor) : prev_(g_scale.exchange(factor)) {}
ScopedTimeoutScale::~ScopedTimeoutScale() { g_scale.store(prev_); }

double timeout_scale() { return g_scale.load(); }

}  // namespace tarvelo::http
