#pragma once
// The one error type of the exchange encoding.

#include <cstdint>
#include <string>
#include <variant>

namespace nuv_exchange {

// Largest word count one exchange transfer can carry: at this count the receiver row's second
// XPIC delay field is full.
inline constexpr std::uint32_t kMaxExchangeWords = 4148;

struct ExchangeError {
  enum class Kind : std::uint8_t {
    Tile,           // logical tile out of range
    DuplicateTile,  // equal endpoints
    Count,          // word count outside 1..=4148
    ReceiverSet,    // bad multicast receiver set
    Schedule,       // not encodable, with a fixed reason
    Address,        // byte address not encodable
    HostPacket,     // host packet not encodable
  };

  Kind kind;
  std::uint32_t value = 0;  // tile, count or address, by kind
  const char* reason = "";  // Schedule only: a static text

  static ExchangeError tile(std::uint16_t logical) { return {Kind::Tile, logical, ""}; }
  static ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, ""}; }
  static ExchangeError count(std::uint32_t count) { return {Kind::Count, count, ""}; }
  static ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, ""}; }
  static ExchangeError schedule(const char* reason) { return {Kind::Schedule, 0, reason}; }
  static ExchangeError address(std::uint32_t address) { return {Kind::Address, address, ""}; }
  static ExchangeError host_packet() { return {Kind::HostPacket, 0, ""}; }

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const ExchangeError& a, const ExchangeError& b);
};

}  // namespace nuv_exchange
