#include "shell/delivery_slots.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zorva::shell {
namespace {

TEST(DeliverySlots, LowestFreeSlotIsTakenAndFreedSlotsComeBack) {
  auto slots = DeliverySlots::create(4, 4096);
  ASSERT_TRUE(slots) << slots.error();
  auto& s = **slots;
  for (std::size_t want = 0; want < 4; ++want) EXPECT_EQ(s.take(), want);
  EXPECT_EQ(s.take(), std::nullopt) << "all four are on their way";
  s.give_back(2);
  s.give_back(0);
  EXPECT_EQ(s.take(), 0u);
  EXPECT_EQ(s.take(), 2u);
  EXPECT_EQ(s.take(), std::nullopt);
  s.give_back(99);  // not a slot: nothing changes
  EXPECT_EQ(s.take(), std::nullopt);
}

TEST(DeliverySlots, EachRegionHasItsOwnNumber) {
  auto a = DeliverySlots::create(1, 64);
  auto b = DeliverySlots::create(1, 64);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->id(), (*b)->id());
}

TEST(DeliverySlots, BadLayoutsAreRefused) {
  EXPECT_FALSE(DeliverySlots::create(0, 64));
  EXPECT_FALSE(DeliverySlots::create(33, 64));  // more slots than the bit set holds
  EXPECT_FALSE(DeliverySlots::create(2, 0));
}

// What the page's process gets: it reads what was written at the slot's place, it
// cannot map the region for writing, and nobody can shrink it under our mapping.
TEST(DeliverySlots, ThePageSideReadsButCannotWriteOrShrink) {
  constexpr std::size_t kSize = 8192;
  auto slots = DeliverySlots::create(2, kSize);
  ASSERT_TRUE(slots);
  auto& s = **slots;
  auto slot = s.take();
  ASSERT_EQ(slot, 0u);
  slot = s.take();
  ASSERT_EQ(slot, 1u);
  std::string text = "línea ✓ 🚀\r\n";
  s.write(1, 0, text.substr(0, 5));
  s.write(1, 5, text.substr(5));               // a text in parts lands as one
  s.write(0, 0, std::string(kSize + 1, 'x'));  // longer than a slot: refused, nothing written
  s.write(0, kSize - 1, "xy");                 // past the slot's end: refused as well

  auto fd = s.reader_fd();
  ASSERT_TRUE(fd) << fd.error();
  void* ro = ::mmap(nullptr, 2 * kSize, PROT_READ, MAP_SHARED, fd->get(), 0);
  ASSERT_NE(ro, MAP_FAILED);
  const char* base = static_cast<const char*>(ro);
  EXPECT_EQ(std::string(base + kSize, text.size()), text);
  EXPECT_EQ(base[0], '\0');
  EXPECT_EQ(base[kSize - 1], '\0');
  ::munmap(ro, 2 * kSize);

  errno = 0;
  EXPECT_EQ(::mmap(nullptr, 2 * kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0),
            MAP_FAILED);
  EXPECT_EQ(errno, EACCES);
  // Opened anew for writing (as the page's process could, through /proc): the seals
  // still refuse every change.
  std::string path = "/proc/self/fd/" + std::to_string(fd->get());
  platform::Fd rw(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(rw);
  EXPECT_EQ(::mmap(nullptr, 2 * kSize, PROT_READ | PROT_WRITE, MAP_SHARED, rw.get(), 0),
            MAP_FAILED);
  EXPECT_EQ(::pwrite(rw.get(), "x", 1, 0), -1);
  EXPECT_NE(::fallocate(rw.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kSize), 0);
  EXPECT_NE(::ftruncate(rw.get(), 0), 0);
  EXPECT_NE(::ftruncate(rw.get(), 4 * kSize), 0);

  // Our own mapping still writes, and the reader sees it.
  s.write(1, 0, "otra");
  void* again = ::mmap(nullptr, 2 * kSize, PROT_READ, MAP_SHARED, fd->get(), 0);
  ASSERT_NE(again, MAP_FAILED);
  EXPECT_EQ(std::string(static_cast<const char*>(again) + kSize, 4), "otra");
  ::munmap(again, 2 * kSize);

  // Once the page has mapped it, our descriptor goes; no new reader can be made.
  s.forget_fd();
  EXPECT_FALSE(s.reader_fd());
}

}  // namespace
}  // namespace zorva::shell
