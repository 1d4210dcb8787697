#pragma once
// The host side of an application's host-exchange protocol: its host pages laid out in one
// pinned arena and registered with the card during a start-up rendezvous, then host calls, each
// input copied in, outputs poisoned, command word stored, one acknowledgement per phase, and the
// outputs gathered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nuv_driver/buffers.hpp"
#include "nuv_driver/device.hpp"
#include "nuv_package/application.hpp"
#include "platform/random.hpp"

namespace nuv_driver {

// Where a host page lies in the arena.
struct HostPageRange {
  std::size_t offset = 0;
  std::size_t size = 0;
  friend bool operator==(const HostPageRange&, const HostPageRange&) = default;
};

using HostPageMap = std::map<std::uint32_t, HostPageRange>;

// What every output byte of a call holds until the device writes it.
inline constexpr std::uint8_t kOutputPoison = 0xA5;

// Whole microseconds, never negative.
using Microseconds = std::chrono::duration<std::uint64_t, std::micro>;

// Borrows the device, which must outlive it. Its end detaches the attached pages in reverse
// order and then unmaps the arena; a moved-from session releases nothing.
class HostSession {
 public:
  // Lays the pages out, each on a fresh system page, and allocates the arena (at least 1 byte);
  // nothing is registered yet.
  static DriverResult<HostSession> create(Device& device, nuv_package::HostExchange protocol);

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&& other) noexcept;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // A non-zero maximum delays each host sync write by a draw from [0, max_delay] of a generator
  // seeded with `seed`; zero removes the jitter.
  void set_write_jitter(std::uint64_t seed, Microseconds max_delay);

  // The start-up rendezvous: host mark, page registration, start-up acknowledgement.
  DriverResult<void> start();
  // Registers every page of the attach order, after detaching everything the card holds.
  DriverResult<void> attach();

  // Runs the named call to the end of its last phase; a copy of the call.
  DriverResult<nuv_package::HostCall> invoke_deferred(std::string_view name,
                                                      std::span<const std::uint8_t> input);
  // Input copied in, outputs poisoned, command word stored and fenced.
  DriverResult<nuv_package::HostCall> prepare(std::string_view name,
                                              std::span<const std::uint8_t> input);
  // One acknowledgement per phase, each waited out.
  DriverResult<void> drive_handshake(const nuv_package::HostCall& call);
  // The call's output bytes as the arena holds them now.
  DriverResult<std::vector<std::uint8_t>> collect(const nuv_package::HostCall& call);

  // The jitter delay, then mark 1 on GS2.
  DriverResult<void> acknowledge_device();
  void delay_host_write();

  const nuv_package::HostExchange& protocol() const { return protocol_; }
  const HostPageMap& pages() const { return pages_; }
  const std::vector<std::uint32_t>& attached_pages() const { return attached_pages_; }
  std::span<const std::uint8_t> arena() const { return storage_.bytes(); }

 private:
  struct Jitter {
    nuv_platform::Rng rng;
    std::uint64_t max_micros;
  };

  HostSession(Device& device, nuv_package::HostExchange protocol, HostBuffer storage,
              HostPageMap pages)
      : device_(&device),
        protocol_(std::move(protocol)),
        storage_(std::move(storage)),
        pages_(std::move(pages)) {}
  void detach_attached() noexcept;

  Device* device_ = nullptr;  // null once moved from
  nuv_package::HostExchange protocol_;
  HostBuffer storage_;
  HostPageMap pages_;
  std::vector<std::uint32_t> attached_pages_;
  std::optional<Jitter> jitter_;
};

// The copies between a call's byte buffers and the arena. Every slice must lie inside its page
// and every end must fit 64 bits; that is checked before any byte moves.
//
// `input` must be exactly as long as the largest input slice end.
DriverResult<void> copy_input(HostBuffer& storage, const HostPageMap& pages,
                              const nuv_package::HostCall& call,
                              std::span<const std::uint8_t> input);
DriverResult<void> poison_output(HostBuffer& storage, const HostPageMap& pages,
                                 const nuv_package::HostCall& call);
// As long as the largest output slice end, zero where no slice lands, later slices winning;
// read after a fence. An output ending beyond the arena is refused before anything is allocated.
DriverResult<std::vector<std::uint8_t>> copy_output(Device& device, const HostBuffer& storage,
                                                    const HostPageMap& pages,
                                                    const nuv_package::HostCall& call);

}  // namespace nuv_driver
