#include "nuv_driver/device.hpp"
#include "platform/log.hpp"

#include <utility>

namespace nuv_driver {
namespace {

constexpr std::string_view kTarget = "nuv_driver";

constexpr MailboxMessage kResetRequest{{0x4078020E, 0, 0, 0, 0}};
// A reply to the reset carries the request's upper half back.
constexpr std::uint32_t kReplyMask = 0xFFFF0000;

// After the reset: the kernel driver's monitoring and its view of the reset.
constexpr std::pair<std::uint64_t, std::string_view> kMonitoringBack[] = {
    {request::kStartMonitoring, "start monitoring"},
    {request::kAccumulateErrors, "accumulate errors"},
    {request::kNotifyReset, "notify reset"},
};

}  // namespace

DriverResult<MailboxMessage> Device::mailbox(const MailboxMessage& message) {
  MailboxMessage reply;
  MailboxArgument argument{&message, &reply};
  if (auto sent = ioctl_pointer(request::kMailbox, &argument, "ZCU mailbox transaction"); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return reply;
}

DriverResult<void> Device::initialize() {
  NUV_INFO(kTarget, "initializing NUV device");
  if (auto stopped = ioctl_value(request::kStopMonitoring, 0, "stop monitoring"); !stopped) {
    return stopped;
  }
  const auto reply = mailbox(kResetRequest);
  if (!reply) return std::unexpected(reply.error());
  if ((reply->words[0] & kReplyMask) != (kResetRequest.words[0] & kReplyMask)) {
    return std::unexpected(DriverError::invalid("unexpected ZCU reset response"));
  }
  for (const auto& [request, operation] : kMonitoringBack) {
    if (auto done = ioctl_value(request, 0, operation); !done) return done;
  }
  // The request's encoding declares an 8-byte argument, so the kernel driver reads 8 bytes:
  // the zero identity is passed as a whole 8-byte object.
  std::uint64_t secondary_id = 0;
  if (auto named =
          ioctl_pointer(request::kSetSecondaryNuvId, &secondary_id, "set secondary NUV ID");
      !named) {
    return named;
  }
  NUV_INFO(kTarget, "NUV device initialized");
  return {};
}

}  // namespace nuv_driver
