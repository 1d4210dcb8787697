#pragma once
// The open card: its device node and its configuration register window, the primitives every
// other driver operation is built from (bounds-tested register reads and writes, ioctls), card
// initialisation through the management controller's mailbox, host-sync marks, configuration
// replay and the registration of host memory with the kernel driver.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "nuv_driver/error.hpp"
#include "nuv_driver/system_calls.hpp"

namespace nuv_driver {

template <class T>
using DriverResult = std::expected<T, DriverError>;

// Bytes of the configuration window, mapped at offset 0 of the node.
inline constexpr std::uint32_t kConfigWindowBytes = 0x80000;
// The highest valid register offset.
inline constexpr std::uint32_t kLastConfigOffset = kConfigWindowBytes - 4;

namespace reg {
// Control and status; bits 0x402 are cleared while tile images stream in.
inline constexpr std::uint32_t kControlStatus = 0x2000;
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kAutoloaderDescriptor = 0x206C;
// Takes the bootloader one word per write.
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
// The host-sync protocol's host mark (GS1) and acknowledge register (GS2); marks in bits 0-15.
inline constexpr std::uint32_t kGs1 = 0x302C;
inline constexpr std::uint32_t kGs2 = 0x3030;
inline constexpr std::uint32_t kMarkMask = 0xFFFF;
// Written with kHostAccessReady before a tile load, when a host session starts and before each
// host page is attached.
inline constexpr std::uint32_t kHostAccess = 0x3044;
inline constexpr std::uint32_t kHostAccessReady = 0x800;
}  // namespace reg

// The kernel driver's requests (type 0xED), used exactly as numbered even where the encoded
// argument size differs from the record passed.
namespace request {
inline constexpr std::uint64_t kAttachNuv = 0xC008ED0A;
inline constexpr std::uint64_t kAttachBuffer = 0xC008ED0B;
inline constexpr std::uint64_t kDetachBuffer = 0xC008ED0C;
inline constexpr std::uint64_t kSetNuvId = 0xC008ED0E;
inline constexpr std::uint64_t kDetachAllBuffers = 0xED12;
inline constexpr std::uint64_t kMailbox = 0xC008ED1F;
inline constexpr std::uint64_t kStopMonitoring = 0xED22;
inline constexpr std::uint64_t kStartMonitoring = 0xED23;
inline constexpr std::uint64_t kAccumulateErrors = 0xED24;
inline constexpr std::uint64_t kNotifyReset = 0x4004ED2D;
inline constexpr std::uint64_t kSetSecondaryNuvId = 0x4008ED2F;
}  // namespace request

// One management-controller (ZCU) mailbox message: five words in host byte order.
struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};
  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};

// What the mailbox request points at: the kernel driver reads `sent` and writes `received`.
struct MailboxArgument {
  const MailboxMessage* sent;
  MailboxMessage* received;
};
static_assert(sizeof(MailboxArgument) == 16);

// What the attach request points at.
struct AttachBufferData {
  std::uint32_t index;
  std::uint32_t size;
  std::uint64_t address;
};
static_assert(sizeof(AttachBufferData) == 16);

// The unique handle of an open card. Its end unmaps the window and then closes the node; a
// moved-from handle releases nothing. Borrowers (buffer attachments, the exchange-block guard,
// the loader, the host session) end before it.
class Device {
 public:
  // Opens the node read/write and close-on-exec, maps the window and attaches to the card.
  static DriverResult<Device> open(const std::filesystem::path& path,
                                   const SystemCalls& system = linux_system_calls());

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  // The system the device runs on; borrowers take their clock, sleeps and memory from it.
  const SystemCalls& system() const { return system_; }

  // One volatile 32-bit access of the window, after `check_offset`.
  DriverResult<std::uint32_t> read_config(std::uint32_t offset);
  DriverResult<void> write_config(std::uint32_t offset, std::uint32_t value);
  // An ioctl whose every result but 0 fails as `operation`.
  DriverResult<void> ioctl_value(std::uint64_t request, std::uint64_t value,
                                 std::string_view operation);
  DriverResult<void> ioctl_pointer(std::uint64_t request, void* argument,
                                   std::string_view operation);
  // A full sequentially consistent fence, before a mark hands host memory to the card.
  void fence();

  // One ZCU mailbox transaction; the reply as the kernel driver left it.
  DriverResult<MailboxMessage> mailbox(const MailboxMessage& message);
  // Resets the card through the ZCU with the kernel driver's error monitoring stopped.
  DriverResult<void> initialize();

  // Writes a mark to GS1 or GS2 and reads the register back once.
  DriverResult<void> write_sync_mark(std::uint32_t register_offset, std::uint32_t mark);
  // `write_sync_mark` on GS1.
  DriverResult<void> set_mark(std::uint32_t mark);
  // Polls every 100 us until the register's low 16 bits equal `expected`.
  DriverResult<void> wait_mark(std::uint32_t register_offset, std::uint32_t expected,
                               std::chrono::nanoseconds timeout);
  // Writes 0 to GS1 and then GS2, each read back and required to read 0.
  DriverResult<void> clear_host_sync_marks();
  // Polls every 100 us until the autoloader's busy bit reads 0.
  DriverResult<void> wait_autoloader(std::chrono::nanoseconds timeout);
  // Replays a configuration image: its register writes in order, GS1 and GS2 skipped, then
  // the marks cleared. Nothing is written unless the image's size is right.
  DriverResult<void> replay_configuration(std::span<const std::uint8_t> image);

  // Registers host memory with the kernel driver under a page index.
  DriverResult<void> attach_buffer(std::uint32_t index, std::uint8_t* address, std::size_t size);
  // Undoes one registration; never fails, whatever the kernel driver says.
  void detach_buffer(std::uint32_t index);
  DriverResult<void> detach_all_buffers();

  // --- Tile debug access: physical tiles, their debug registers 0 to 15 and their execution
  // contexts 0 (the supervisor) to 15. A register or context above 15 is refused before any
  // access.

  // One access to a debug register of the tile.
  DriverResult<std::uint32_t> read_tile_debug(std::uint16_t tile, std::uint32_t debug_register);
  DriverResult<void> write_tile_debug(std::uint16_t tile, std::uint32_t debug_register,
                                      std::uint32_t value);
  // The context's run state, 0 to 3.
  DriverResult<std::uint32_t> tile_context_state(std::uint16_t tile, std::uint32_t context);
  // Executes one debug instruction in the context and waits up to 100 ms for it to finish.
  DriverResult<void> execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                              std::uint32_t instruction);

  using TileOperation = std::function<DriverResult<std::uint32_t>()>;
  // Runs `operation` with the context stopped: a context not already stopped (states 2 and 3,
  // or 0 when `inactive_is_quiescent`) is stopped first and released afterwards; one already
  // stopped is left exactly as it was.
  DriverResult<std::uint32_t> with_tile_context(std::uint16_t tile, std::uint32_t context,
                                                bool inactive_is_quiescent,
                                                const TileOperation& operation);
  DriverResult<std::uint32_t> with_stopped_tile_context(std::uint16_t tile, std::uint32_t context,
                                                        const TileOperation& operation);

  // The word at a tile memory address, read by a context that is already stopped.
  DriverResult<std::uint32_t> read_tile_word_in_context(std::uint16_t tile, std::uint32_t context,
                                                        std::uint32_t address);
  // The word at a 4-aligned address of the tile window [0x4C000, 0xE8000), read by the context.
  DriverResult<std::uint32_t> read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                          std::uint32_t address,
                                                          bool inactive_is_quiescent);
  // Through the supervisor context.
  DriverResult<std::uint32_t> read_tile_word(std::uint16_t tile, std::uint32_t address);
  // Through a worker context that may be inactive.
  DriverResult<std::uint32_t> read_tile_word_from_inactive_context(std::uint16_t tile,
                                                                   std::uint32_t context,
                                                                   std::uint32_t address);
  DriverResult<std::uint32_t> read_tile_program_counter(std::uint16_t tile, std::uint32_t context);
  // A worker context's status word; its cause field is a `TileException`.
  DriverResult<std::uint32_t> read_tile_worker_status(std::uint16_t tile, std::uint32_t context);

 private:
  Device(const SystemCalls& system, int fd, std::uint8_t* config)
      : system_(system), fd_(fd), config_(config) {}
  void release() noexcept;

  SystemCalls system_;
  int fd_ = -1;
  std::uint8_t* config_ = nullptr;  // null once moved from
};

// Succeeds for a multiple of 4 up to 0x7FFFC: "configuration offset 0x{}" otherwise.
DriverResult<void> check_offset(std::uint32_t offset);

// The little-endian word at `offset`; "truncated data" when fewer than 4 bytes are there.
DriverResult<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

// Blocks every signal in the calling thread for good, so no handler runs while the thread waits
// on the card; the host run calls it once before opening the device.
DriverResult<void> block_device_interrupt_signals(const SystemCalls& system = linux_system_calls());

}  // namespace nuv_driver
