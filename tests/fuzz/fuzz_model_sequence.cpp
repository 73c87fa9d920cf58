// The input decides a series of events against the device model (scan
// results, connection events, values, operator operations, failing requests,
// time advances); the model's invariants are checked after every event.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "ModelEvents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FuzzedModel fuzzed;
  auto choose = [&](int n) { return in.ConsumeIntegralInRange(0, n - 1); };
  fuzzed.ble->setFailWhen([&](FakeBleCentral::Kind) { return in.ConsumeIntegralInRange(0, 15) == 0; });
  ModelEventDriver driver(fuzzed.model, *fuzzed.ble, fuzzed.clock, fuzzed.console, choose, 8);

  for (int event = 0; event < 5000 && in.remaining_bytes() > 0; ++event) {
    if (const auto broken = driver.step()) {
      std::fprintf(stderr, "%s\n", broken->c_str());
      std::abort();
    }
  }
  fuzzed.clock.advance(std::chrono::minutes(1));
  return 0;
}
