#pragma once
// Error helpers shared by the component error types.
//
// Every component error is a plain value with `message()` (the display text users see) and
// `debug()` (variant name and payload). A wrapping error keeps the error it wraps reachable as
// its cause through `BoxedError`, a shared, type-erased handle that can be asked for the
// concrete type again.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace nuv_platform {

template <class E>
concept ErrorValue = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { e.debug() } -> std::convertible_to<std::string>;
};

class BoxedError;

template <class E>
concept HasCause = requires(const E& e) {
  { e.cause() } -> std::same_as<std::optional<BoxedError>>;
};

class BoxedError {
 public:
  template <ErrorValue E>
  requires(!std::same_as<std::remove_cvref_t<E>, BoxedError>) BoxedError(
      E error)  // NOLINT: implicit so that any component error boxes where a cause is kept
      : model_(std::make_shared<Model<E>>(std::move(error))) {}

  std::string message() const { return model_->message(); }
  std::string debug() const { return model_->debug(); }
  // The error this one wraps, if any.
  std::optional<BoxedError> cause() const { return model_->cause(); }

  // The concrete error, when it is of type E.
  template <class E>
  const E* get() const {
    if (model_->type() != typeid(E)) return nullptr;
    return &static_cast<const Model<E>*>(model_.get())->value;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string message() const = 0;
    virtual std::string debug() const = 0;
    virtual std::optional<BoxedError> cause() const = 0;
    virtual const std::type_info& type() const = 0;
  };
  template <class E>
  struct Model final : Concept {
    explicit Model(E v) : value(std::move(v)) {}
    std::string message() const override { return value.message(); }
    std::string debug() const override { return value.debug(); }
    std::optional<BoxedError> cause() const override {
      if constexpr (HasCause<E>) {
        return value.cause();
      } else {
        return std::nullopt;
      }
    }
    const std::type_info& type() const override { return typeid(E); }
    E value;
  };
  std::shared_ptr<const Concept> model_;
};

// An operating-system or file error: what was being done, and the system's own words.
struct IoError {
  std::string text;

  // "<context>: <strerror> (os error N)"; the context names the file or operation.
  static IoError from_errno(int error_number, std::string_view context);
  static IoError other(std::string text) { return IoError{std::move(text)}; }

  std::string message() const { return text; }
  std::string debug() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// A message-only error for general failures that carry no inner error.
struct MessageError {
  std::string text;
  std::string message() const { return text; }
  std::string debug() const;
  friend bool operator==(const MessageError&, const MessageError&) = default;
};

}  // namespace nuv_platform
