/*
 * Makes one sealed memory file, maps it once as `count` slots of `size` bytes, hands slots out and
 * back through a bit mask, and copies text into them only within a slot's bounds. `create` seals
 * the file right after mapping, so only the mapping made here can still write it. `reader_fd`
 * reopens the same file read-only for the page's process and works only until `forget_fd` drops
 * the descriptor, so the page's copy is to be made before that call.
 */
#include "shell/delivery_slots.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace zorva::shell {

namespace {
std::atomic<std::uint64_t> next_id{1};
}

Result<std::unique_ptr<DeliverySlots>> DeliverySlots::create(std::size_t count, std::size_t size) {
  // At most 32 slots, because `taken_` is a 32-bit mask with one bit per slot.
  if (count == 0 || count > 32 || size == 0) return make_error("bad delivery slot layout");
  platform::Fd fd(::memfd_create("zorva-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return platform::os_error(errno);
  std::size_t total = count * size;
  if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0) return platform::os_error(errno);
  void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return platform::os_error(errno);
  // Our mapping stays writable; from now on nobody else can write the file, map it
  // for writing (not even through a descriptor opened anew), punch holes in it,
  // shrink or grow it.
  if (::fcntl(fd.get(), F_ADD_SEALS,
              F_SEAL_FUTURE_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    // errno is saved first because `munmap` may change it.
    int err = errno;
    ::munmap(base, total);
    return platform::os_error(err);
  }
  return std::unique_ptr<DeliverySlots>(
      new DeliverySlots(std::move(fd), static_cast<char*>(base), count, size));
}

DeliverySlots::DeliverySlots(platform::Fd fd, char* base, std::size_t count, std::size_t size)
    : fd_(std::move(fd)), base_(base), count_(count), size_(size), id_(next_id.fetch_add(1)) {}

DeliverySlots::~DeliverySlots() {
  ::munmap(base_, count_ * size_);
}

std::optional<std::size_t> DeliverySlots::take() {
  for (std::size_t i = 0; i < count_; ++i) {
    // Bit i stands for slot i: with `taken_` at 0b011, slots 0 and 1 are in use and slot 2 is
    // returned.
    std::uint32_t bit = 1u << i;
    if ((taken_ & bit) == 0) {
      taken_ |= bit;
      return i;
    }
  }
  return std::nullopt;
}

void DeliverySlots::give_back(std::size_t slot) {
  if (slot < count_) taken_ &= ~(1u << slot);
}

void DeliverySlots::write(std::size_t slot, std::size_t at, std::string_view text) {
  // Checking `at` before `size_ - at` keeps that subtraction from wrapping. With a 4096-byte slot,
  // `at` 4000 and 100 bytes of text, 100 > 96, so nothing is written at all.
  if (slot >= count_ || at > size_ || text.size() > size_ - at) return;
  std::memcpy(base_ + slot * size_ + at, text.data(), text.size());
}

void DeliverySlots::forget_fd() {
  fd_.reset();
}

Result<platform::Fd> DeliverySlots::reader_fd() const {
  if (!fd_) return make_error("the region's descriptor was let go");
  // Opened anew through /proc, read-only (the seals hold whatever the mode).
  std::string path = "/proc/self/fd/" + std::to_string(fd_.get());
  platform::Fd ro(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ro) return platform::os_error(errno);
  return ro;
}

}  // namespace zorva::shell
