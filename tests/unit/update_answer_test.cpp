// The update question's answer channel: the answer given, or "no" when the
// sending end goes away without one (the dialog was never shown or was lost).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "main/update_flow.hpp"

namespace zorva {
namespace {

TEST(UpdateAnswer, GivenAnswersAndAVanishedSender) {
  for (bool given : {true, false}) {
    std::promise<bool> sender;
    auto answer = sender.get_future();
    std::thread later([&] { sender.set_value(given); });
    EXPECT_EQ(wait_update_answer(std::move(answer)), given);
    later.join();
  }
  auto sender = std::make_unique<std::promise<bool>>();
  auto answer = sender->get_future();
  std::thread drop([&] { sender.reset(); });
  EXPECT_FALSE(wait_update_answer(std::move(answer)));
  drop.join();
}

}  // namespace
}  // namespace zorva
