// A handler's answer reaches its connection without allocating, also when
// it comes from another thread: a ping answered or refused while memory is
// short (as a session ends) still reaches its client, and a writer dropped
// by another thread cannot throw from its destructor. This program replaces
// operator new to count the allocations of the calling thread.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/sync.h"
#include "http/server.h"
#include "http/test_client.h"

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace http {
namespace {

using namespace std::chrono_literals;
using http_test::Connection;

// Counts what `action` allocates on this thread.
template <typename Action>
int allocationsOf(Action action) {
  allocations = 0;
  counting = true;
  action();
  counting = false;
  return allocations;
}

TEST(AnswerFromAnotherThread, AllocatesNothing) {
  // The count sees what Asio allocates when it posts from another thread.
  boost::asio::io_context other;
  EXPECT_GT(allocationsOf([&] { boost::asio::post(other, [] {}); }), 0);

  auto listener = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = static_cast<std::uint16_t>(
      std::stoi(listener->address.substr(listener->address.rfind(':') + 1)));
  common::Mutex mutex;
  std::vector<std::shared_ptr<ResponseWriter>> kept;
  common::Event held;
  Server server([&](std::shared_ptr<ResponseWriter> writer, const Request&) {
    common::MutexLock lock(mutex);
    kept.push_back(std::move(writer));
    if (kept.size() == 2) held.close();
  });
  std::thread serving([&server, l = std::move(*listener)]() mutable { (void)server.serve(std::move(l)); });

  Connection answered(port), dropped(port);
  answered.sendRaw("GET /answered HTTP/1.1\r\nHost: x\r\n\r\n");
  dropped.sendRaw("GET /dropped HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(held.waitFor(5s));
  std::shared_ptr<ResponseWriter> first, second;
  {
    common::MutexLock lock(mutex);
    first = std::move(kept[0]);
    second = std::move(kept[1]);
  }
  Response response{503, {}, "refused while shutting down"};
  EXPECT_EQ(allocationsOf([&] { first->send(std::move(response)); }), 0);
  EXPECT_EQ(allocationsOf([&] { second.reset(); }), 0);

  auto firstAnswer = answered.read();
  auto secondAnswer = dropped.read();
  // Which client's writer came first is the server's order.
  EXPECT_EQ(firstAnswer.status + secondAnswer.status, 503u + 200u);
  first.reset();
  (void)server.shutdown(1s);
  serving.join();
}

}  // namespace
}  // namespace http
