#pragma once
// What every API operation shares: the error causes of a failed call and of
// a reply that cannot be converted, the span around an operation, and the
// commit record with its creation time as text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oxa/helper/report.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network/messages.hpp"
#include "oxa/network_helper/grpc.hpp"

namespace oxa::api {

namespace nh = oxa::network_helper;

// A failed call's status, wrapped unchanged. Its text is what the commands
// show: "code: '<description>'", then ", message: \"<message>\"" when the
// status has a message.
struct StatusError {
  nh::Status status;
};
std::string display(const StatusError& error);
std::string debug(const StatusError& error);
// The description of a status code, "Some requested entity was not found" for 5.
std::string_view status_code_description(nh::StatusCode code);

// Why a reply could not be turned into a record, or a record into a request.
struct ConversionError {
  enum class Kind {
    MissingField,   // a required part of a reply is absent; `text` names the expectation
    BadTimestamp,   // a creation time the calendar cannot represent
    Deprecated,     // the feature-class tag Default
    NotSendable,    // an Unknown value in something to be sent
    InvalidNumber,  // an EPSG code that is not an unsigned 32-bit number
  };
  Kind kind;
  std::string text;

  // "owner field is set" and the like.
  static ConversionError missing(std::string expectation) { return {Kind::MissingField, std::move(expectation)}; }
  // "Sending a Unknown value is not supported".
  static ConversionError not_sendable(std::string_view display_name);
};
std::string display(const ConversionError& error);

helper::Report status_report(nh::Status status);

// The span of one operation, at level INFO in `target`; nothing when INFO is
// off for that target.
class OperationSpan {
 public:
  OperationSpan(std::string_view target, std::string_view name);

 private:
  std::optional<helper::tracing::Span> span_;
};

inline constexpr std::string_view kStableApiTarget = "oxa3_api::stable_api";
inline constexpr std::string_view kLidoApiTarget = "oxa3_api::lido_api";
inline constexpr std::string_view kTypesTarget = "oxa3_api::feature_class_api::types";
inline constexpr std::string_view kLidoTypesTarget = "oxa3_api::lido_api::types";
inline constexpr std::string_view kUserTarget = "oxa3_api::user_api";

// The warning for a wire number an enumeration does not know.
void warn_unknown_variant(std::string_view target, std::string_view enumeration, std::int64_t wire);

// A commit as CreateCommit answered it.
struct Commit {
  std::string commit_message;
  std::string created_at;  // UTC, "%Y-%m-%dT%H:%M:%S%.f"
  std::optional<std::int32_t> user_id;
  std::int64_t id = 0;
  friend bool operator==(const Commit&, const Commit&) = default;
};

// The UTC time as "2023-11-14T22:13:20.500": fraction in 3, 6 or 9 digits as
// needed, none for whole seconds, a leap second (nanos of 1e9 or more at
// second 59) as second 60. Fails for times the calendar cannot represent.
helper::Result<std::string> timestamp_to_text(std::int64_t seconds, std::int32_t nanos);
// Requires created_at.
helper::Result<Commit> commit_from_proto(network::proto::CommitDesc commit);

}  // namespace oxa::api
