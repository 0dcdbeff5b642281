#pragma once
// Error reports shared by every layer.
//
// A `Report` wraps one typed cause (a layer's error enumeration, or a plain
// message) with the place where it was raised and a chain of context messages
// that callers add on the way up. `Result<T>` is the value-or-report of every
// fallible operation.
//
// A cause type E takes part by offering, found by argument-dependent lookup:
//   std::string display(const E&);   // the fixed display text
//   std::string debug(const E&);     // optional: the debug form
#include <concepts>
#include <expected>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace oxa::helper {

template <class E>
concept Displayable = requires(const E& e) {
  { display(e) } -> std::convertible_to<std::string>;
};

template <class E>
concept Debuggable = requires(const E& e) {
  { debug(e) } -> std::convertible_to<std::string>;
};

class Report {
 public:
  // Wraps a typed cause; `where` is the code that raised it.
  template <Displayable E>
  static Report from(E cause, std::source_location where = std::source_location::current()) {
    return Report(std::make_shared<Holder<E>>(std::move(cause)), where);
  }

  // A report whose cause is only a message.
  static Report msg(std::string message,
                    std::source_location where = std::source_location::current());

  // Adds a context message on top of the chain (outermost last added).
  Report& context(std::string message) &;
  Report&& context(std::string message) &&;

  // The outermost message: the last context added, else the cause's text.
  std::string message() const;
  // The cause's display text.
  std::string cause_message() const;
  // The cause's debug form (its display text when it has none).
  std::string cause_debug() const;
  // Context messages, innermost first.
  const std::vector<std::string>& contexts() const { return contexts_; }
  const std::source_location& location() const { return location_; }

  // The typed cause, or nullptr when the cause is of another type.
  template <class E>
  const E* cause_as() const {
    if (cause_->type() != typeid(E)) return nullptr;
    return &static_cast<const Holder<E>&>(*cause_).value;
  }
  template <class E>
  bool is() const { return cause_as<E>() != nullptr; }

  // Every message, outermost first, then the cause.
  std::vector<std::string> chain() const;
  // Multi-line form: outermost message, then "Caused by:" with the rest numbered,
  // then the location.
  std::string format() const;

 private:
  struct Cause {
    virtual ~Cause() = default;
    virtual const std::type_info& type() const = 0;
    virtual std::string display_text() const = 0;
    virtual std::string debug_text() const = 0;
  };
  template <class E>
  struct Holder final : Cause {
    explicit Holder(E v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(E); }
    std::string display_text() const override { return display(value); }
    std::string debug_text() const override {
      if constexpr (Debuggable<E>) return debug(value);
      else return display(value);
    }
    E value;
  };

  Report(std::shared_ptr<const Cause> cause, std::source_location where)
      : cause_(std::move(cause)), location_(where) {}

  std::shared_ptr<const Cause> cause_;
  std::source_location location_;
  std::vector<std::string> contexts_;
};

template <class T>
using Result = std::expected<T, Report>;

// The cause of a plain message report.
struct Message {
  std::string text;
};
inline std::string display(const Message& m) { return m.text; }

// Adds context to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string_view message) {
  if (!r) r.error().context(std::string(message));
  return r;
}

}  // namespace oxa::helper

// Ends the enclosing function with the error of `expr`, a std::expected,
// when it holds one.
#define OXA_TRY(expr)                                                             \
  do {                                                                            \
    if (auto oxa_try_result_ = (expr); !oxa_try_result_)                          \
      return std::unexpected(std::move(oxa_try_result_.error()));                 \
  } while (false)

// Declares `var` as the value that `expr`, a std::expected, holds, or ends
// the enclosing function with its error. `var` refers to the value in place.
#define OXA_TRY_ASSIGN(var, expr)                                                 \
  auto var##_oxa_try_ = (expr);                                                   \
  if (!var##_oxa_try_) return std::unexpected(std::move(var##_oxa_try_.error())); \
  auto& var = *var##_oxa_try_
