// Shared memory through which a channel hands its text to the page's web process.
//
// WebKit carries a message larger than a few KiB in a shared memory region made for
// that message alone, mapped and unmapped on both sides: for terminal output that
// costs more than the bytes themselves (page faults, and on unmapping the other
// processors are interrupted to forget the mapping). A channel instead maps a few
// slots once; a delivery copies its text into a free slot and sends only the slot's
// number, and the slot is free again when the page has taken the text in.
//
// The page's process gets a read-only descriptor, and the file is sealed so that
// only our own mapping can write it: the page's process can read the slots, never
// change them (not through a descriptor opened anew either). Nobody can shrink or
// grow it, so writing into our own mapping can never fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace zorva::shell {

class DeliverySlots {
 public:
  static Result<std::unique_ptr<DeliverySlots>> create(std::size_t count, std::size_t size);
  ~DeliverySlots();
  DeliverySlots(const DeliverySlots&) = delete;
  DeliverySlots& operator=(const DeliverySlots&) = delete;

  std::size_t count() const { return count_; }
  std::size_t slot_size() const { return size_; }
  // A process-wide number that names this region to the page's process.
  std::uint64_t id() const { return id_; }

  // The lowest free slot, taken, or nothing when all are taken (so a quiet channel
  // keeps touching only the first slot's pages).
  std::optional<std::size_t> take();
  void give_back(std::size_t slot);
  // Copies text into a taken slot, `at` bytes from its start (a text in parts is
  // written part by part); nothing when it would not fit the slot.
  void write(std::size_t slot, std::size_t at, std::string_view text);

  // A new read-only descriptor of the region, for the page's process.
  Result<platform::Fd> reader_fd() const;
  // Closes our descriptor once the page's process has mapped the region: a channel
  // then holds no descriptor, only its mapping. reader_fd() fails afterwards.
  void forget_fd();

 private:
  DeliverySlots(platform::Fd fd, char* base, std::size_t count, std::size_t size);
  platform::Fd fd_;
  char* base_;
  std::size_t count_;
  std::size_t size_;
  std::uint64_t id_;
  std::uint32_t taken_ = 0;  // one bit per slot
};

}  // namespace zorva::shell
