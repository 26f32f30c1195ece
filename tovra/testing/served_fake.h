#ifndef TOVRA_TEST_SERVED_FAKE_H_
#define TOVRA_TEST_SERVED_FAKE_H_

// What every fake that a ServerThread (fake_server.h) serves has alike on the outside.

#include <memory>
#include <utility>

#include "tovra/testing/fake_traffic.h"

namespace tovra::test {

// The calls every served fake answers the same way, for the fake's class to derive from. The
// fake's state, Impl, is defined in its .cpp only, with two members this part uses: `traffic`,
// its FakeTraffic, and `serving`, the std::unique_ptr<ServerThread> that serves it. The fake's
// header declares `extern template class ServedFake<Impl>;`, and its .cpp, where Impl is
// complete, instantiates the template, so that the code of its users never needs Impl.
// Not copyable; the calls are safe from several threads.
template <class Impl>
class ServedFake {
 public:
  ServedFake(const ServedFake&) = delete;
  ServedFake& operator=(const ServedFake&) = delete;

  int Port() const;

  // The requests, connections and TLS handshakes the fake has seen; what each fake counts as
  // its calls is said in its own header.
  FakeTraffic& Traffic();
  const FakeTraffic& Traffic() const;

  // Stops serving; idempotent.
  void Stop();

 protected:
  explicit ServedFake(std::unique_ptr<Impl> impl);
  // Stops serving before Impl goes.
  ~ServedFake();

  std::unique_ptr<Impl> impl;
};

template <class Impl>
ServedFake<Impl>::ServedFake(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

template <class Impl>
ServedFake<Impl>::~ServedFake() {
  Stop();
}

template <class Impl>
int ServedFake<Impl>::Port() const {
  return impl->serving->Port();
}

template <class Impl>
FakeTraffic& ServedFake<Impl>::Traffic() {
  return impl->traffic;
}

template <class Impl>
const FakeTraffic& ServedFake<Impl>::Traffic() const {
  return impl->traffic;
}

template <class Impl>
void ServedFake<Impl>::Stop() {
  impl->serving->Stop();
}

}  // namespace tovra::test

#endif  // TOVRA_TEST_SERVED_FAKE_H_
