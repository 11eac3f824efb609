/*
 * Checks the dictation channel through its real sender and receiver, with a fresh pair in each
 * test. The tests cover order and payloads from one thread, a send once the receiver is gone, and
 * four threads sending at once. Events are taken with try_recv, which doesn't wait, so they must
 * be sent before the reading starts.
 */
#include "dictation/event.h"

#include <thread>

#include <gtest/gtest.h>

namespace quill::dictation {
namespace {

TEST(Events, ArriveInOrderWithTheirPayloads) {
  auto [tx, rx] = make_channel();
  send(tx, Event::Press{});
  send(tx, Event::Audio{});  // empty: audio arrived, nothing to add
  send(tx, Event::Style{{0, 1, 2, 3}});
  send(tx, Event::PasteText{"hello"});

  auto first = rx.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<Event::Press>(*first));
  auto audio = rx.try_recv();
  ASSERT_TRUE(audio && std::holds_alternative<Event::Audio>(*audio));
  EXPECT_TRUE(std::get<Event::Audio>(*audio).samples.empty());
  auto style = rx.try_recv();
  ASSERT_TRUE(style);
  EXPECT_EQ(std::get<Event::Style>(*style).codes, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
  auto paste = rx.try_recv();
  ASSERT_TRUE(paste);
  // The worker dispatches with std::visit over the variant.
  std::string seen = std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Event::PasteText>) return e.text;
        return "other";
      },
      static_cast<const event::Variant&>(*paste));
  EXPECT_EQ(seen, "hello");
}

TEST(Events, SendsAfterTheWorkerEndedAreDropped) {
  auto [tx, rx] = make_channel();
  { EventReceiver gone = std::move(rx); }
  send(tx, Event::Woke{});  // neither blocks nor reports anything
  EXPECT_TRUE(tx.is_closed());
}

TEST(Events, ManySendersOneReceiver) {
  auto [tx, rx] = make_channel();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([tx = tx, t] {
      for (std::int16_t i = 0; i < 100; ++i)
        send(tx, Event::Audio{{static_cast<std::int16_t>(t), i}});
    });
  // Joined before the reading: the loop below ends at the first empty try_recv, so a sender still
  // at work would leave events uncounted.
  for (auto& s : senders) s.join();
  // Each sender's events keep their order.
  std::array<int, 4> next{};
  while (auto e = rx.try_recv()) {
    const auto& samples = std::get<Event::Audio>(*e).samples;
    // samples[0] is the thread and samples[1] its running number: thread 2's third event is {2,
    // 2}, met while next[2] is 2, which then becomes 3.
    EXPECT_EQ(samples[1], next[samples[0]]++);
  }
  EXPECT_EQ(next, (std::array<int, 4>{100, 100, 100, 100}));
}

}  // namespace
}  // namespace quill::dictation
