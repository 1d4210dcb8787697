/*
 * Turns an exchange error into text, once as a sentence for people and once as a compact form that
 * mirrors the kind and its payload, and compares two errors by content.
 */
#include "nuv_exchange/error.hpp"

#include <fmt/format.h>

#include <string_view>

#include "platform/debug.hpp"

namespace nuv_exchange {

// Neither switch has a default, so a compiler can warn when a new Kind lacks a case. A value
// outside the enumeration falls through to internal_fault.
std::string ExchangeError::message() const {
  switch (kind) {
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", value, kMaxExchangeWords);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", reason);
    case Kind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", value);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  nuv_platform::internal_fault("nuv_exchange", "ExchangeError::message of an unknown kind");
}

// Numbers are printed in decimal here, so address 255 reads Address(255), while message() shows
// 0xff.
std::string ExchangeError::debug() const {
  switch (kind) {
    case Kind::Tile:
      return fmt::format("Tile({})", value);
    case Kind::DuplicateTile:
      return "DuplicateTile";
    case Kind::Count:
      return fmt::format("Count({})", value);
    case Kind::ReceiverSet:
      return "ReceiverSet";
    case Kind::Schedule:
      return fmt::format("Schedule({})", nuv_platform::debug_quote(reason));
    case Kind::Address:
      return fmt::format("Address({})", value);
    case Kind::HostPacket:
      return "HostPacket";
  }
  nuv_platform::internal_fault("nuv_exchange", "ExchangeError::debug of an unknown kind");
}

// Reasons are compared as text, not as pointers, so equal literals at different addresses match. A
// null reason is not allowed, as string_view would read through it.
bool operator==(const ExchangeError& a, const ExchangeError& b) {
  return a.kind == b.kind && a.value == b.value &&
         std::string_view(a.reason) == std::string_view(b.reason);
}

}  // namespace nuv_exchange
