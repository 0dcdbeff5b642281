#pragma once
// The shared shape of the operations: a status becomes the report's cause
// unchanged; a listing converts each item as it arrives and drops what it
// gathered at the first failure.
#include <type_traits>
#include <utility>
#include <vector>

#include "oxa/api/common/service_client.hpp"
#include "oxa/api/utils.hpp"

namespace oxa::api::detail {

template <class Reply>
helper::Result<Reply> take_reply(CallResult<UnaryReply<Reply>> reply) {
  if (!reply) return std::unexpected(status_report(std::move(reply.error())));
  return std::move(reply->message);
}

// `convert` takes an item and returns the entry or a Result of it.
template <class Entry, class Item, class Convert>
helper::Result<std::vector<Entry>> collect_converted(CallResult<ReplyStream<Item>> stream, Convert convert) {
  if (!stream) return std::unexpected(status_report(std::move(stream.error())));
  std::vector<Entry> entries;
  for (;;) {
    auto item = stream->next();
    if (!item) return std::unexpected(status_report(std::move(item.error())));
    if (!*item) return entries;
    auto entry = convert(std::move(**item));
    if constexpr (std::is_same_v<decltype(entry), Entry>) {
      entries.push_back(std::move(entry));
    } else {
      if (!entry) {
        // The rest of the list is of no use now.
        stream->cancel();
        return std::unexpected(std::move(entry.error()));
      }
      entries.push_back(std::move(*entry));
    }
  }
}

}  // namespace oxa::api::detail
