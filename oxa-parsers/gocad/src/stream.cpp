/*
 * Turns the bytes of a GOCAD object into batches of parsed records through a sliding buffer.
 * ObjectReader supplies bytes up to the object's limit, ObjectBuffer keeps the unparsed tail and
 * appends to it, and the parse functions return the rest they did not use. A caller loops: parse,
 * use the records, consume up to the rest, refill. Records have to be used before the refill,
 * which may move or replace their bytes. An incomplete record just asks for more input; it becomes
 * an error when the reader is exhausted or the size limit is reached.
 */
#include "oxa/parsers/gocad/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::parsers::gocad {
namespace {

constexpr std::string_view kTarget = "oxa_parsers::gocad";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "END" followed by whitespace: the rest after all of that whitespace.
std::optional<std::string_view> end_line(std::string_view in) {
  // With nothing behind END the word might still go on in the next bytes, as in ENDING, so three
  // bytes alone do not decide it.
  if (in.size() < 4 || !in.starts_with("END") || !is_ws(in[3])) return std::nullopt;
  std::size_t n = 3;
  while (n < in.size() && is_ws(in[n])) ++n;
  return in.substr(n);
}

// The rest of the line and its ending; nothing when either is not there.
std::optional<std::pair<std::string_view, std::string_view>> whole_line(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size() && in[i] != '\n' && in[i] != '\r') ++i;
  if (i == in.size()) return std::nullopt;
  if (in[i] == '\n') return std::pair{in.substr(0, i), in.substr(i + 1)};
  // A carriage return counts as a line ending just together with a line feed. "a\r\nb" gives "a"
  // and "b", while a return that stands alone or is the last byte gives nothing.
  if (i + 1 < in.size() && in[i + 1] == '\n') return std::pair{in.substr(0, i), in.substr(i + 2)};
  return std::nullopt;
}

// Quotes the line where parsing failed and, if it is readable, the one after it, in at most 100
// bytes. A fixed phrase stands in when the lines are not whole or the first is not UTF-8.
std::string failing_line_text(std::string_view at) {
  const auto first = whole_line(at);
  if (!first) return "unknown line";
  std::optional<std::string_view> second;
  std::size_t i = 0;
  const std::string_view next = first->second;
  while (i < next.size() && next[i] != '\n' && next[i] != '\r') ++i;
  // Both lines must be terminated within the input. Leaving here on a final carriage return also
  // keeps the access to next[i + 1] below in range.
  if (i == next.size() || (next[i] == '\r' && i + 1 == next.size())) return "unknown line";
  if (next[i] == '\n' || next[i + 1] == '\n') second = next.substr(0, i);
  if (!helper::is_valid_utf8(first->first)) return "non-utf8 string";
  std::string text(first->first);
  if (second && helper::is_valid_utf8(*second)) {
    text.push_back('\n');
    text.append(*second);
  }
  if (text.size() > 100) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
    // byte 99, byte 100 is such a byte and the cut moves back to 99, so no character is halved.
    std::size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

// A line that declares properties but whose words are not UTF-8: the
// readers of the listing say so rather than list the object without them.
bool names_properties(const GocadRecord& record) {
  // std::get throws for other kinds of record, so the caller has to make sure first that this is
  // an Unknown.
  const auto& line = std::get<record::Unknown>(record).text;
  if (helper::is_valid_utf8(line)) return false;
  const std::string_view kw = line_keyword(line);
  return kw == "PROPERTY" || kw == "PROPERTIES" || kw == "ESIZES" || kw == "NO_DATA_VALUES";
}

}  // namespace

// Reads up to `size` bytes without going past the object's end, if that is known. `exhausted_` is
// set when a request for at least one byte yields nothing, so a short read does not mark the end;
// the next call does.
helper::Result<std::size_t> ObjectReader::read(char* into, std::size_t size) {
  // A full buffer asks for nothing, which says nothing about the end.
  if (size == 0) return 0;
  if (remaining_) size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *remaining_));
  // The object has been read in full; the stream is left untouched, at whatever follows the
  // object.
  if (size == 0) {
    exhausted_ = true;
    return 0;
  }
  in_.read(into, static_cast<std::streamsize>(size));
  const auto got = static_cast<std::size_t>(in_.gcount());
  // Asked before bad(), because it carries the particular error while bad() just says that there
  // was one.
  if (auto* file = dynamic_cast<InputFile*>(&in_); file && file->read_error())
    return std::unexpected(helper::Report::from(IoError{file->read_error()}));
  if (in_.bad()) return std::unexpected(helper::Report::msg("The GOCAD file could not be read"));
  // A short read sets the end and fail bits, which would make later use of the stream fail. This
  // has to come after the bad() test, since clear() wipes that bit too.
  if (got < size) in_.clear();
  if (remaining_) *remaining_ -= got;
  if (got == 0) exhausted_ = true;
  return got;
}

// For a parser stalled on an incomplete record. If the line at `pending` holds an opening brace,
// this refills until a line starting with a closing brace is in the buffer and returns true. False
// means that no such block is open and the caller refills by itself. A long block is thus scanned
// once instead of being parsed again after every refill.
helper::Result<bool> OpenBlockScan::refill_past(ObjectReader& reader, ObjectBuffer& buffer, std::size_t pending,
                                                std::size_t& size_factor) {
  const std::string_view rest = buffer.view().substr(pending);
  const std::size_t line_end = rest.find_first_of("\r\n");
  if (line_end == std::string_view::npos) return false;
  const std::string_view opening = rest.substr(0, line_end);
  const std::size_t brace = opening.find('{');
  if (brace == std::string_view::npos) return false;
  // Positions are counted in the stream, not in the buffer, so they stay valid when a refill moves
  // the bytes. They also show whether this is the block of the previous call, whose scan can then
  // go on.
  const std::uint64_t at = buffer.position() + pending;
  if (at != block_) {
    block_ = at;
    // The scan starts at the line break itself, so a closing brace on the very next line is found.
    scanned_ = at + line_end;
  }
  // Named now: the refills below move the buffer.
  std::string_view name = opening.substr(0, brace);
  // "HEADER {" becomes "The HEADER block" in messages, and a line with nothing before the brace
  // becomes "A block".
  name = name.substr(0, name.find_first_of(" \t"));
  const std::string block = !name.empty() && helper::is_valid_utf8(name) ? fmt::format("The {} block", name) : "A block";
  auto not_closed = [&](std::string_view how) {
    return std::unexpected(helper::Report::msg(fmt::format("{} is not closed{}", block, how)));
  };
  for (;;) {
    const std::string_view view = buffer.view();
    const auto from = static_cast<std::size_t>(scanned_ - buffer.position());
    const std::size_t found = view.find("\n}", from);
    if (found != std::string_view::npos) {
      // Lands on the brace, past its line feed. If the parser is still incomplete there, the next
      // call finds a later closing line and not this one again.
      scanned_ = buffer.position() + found + 1;
      return true;
    }
    // The last byte may be the line feed before a brace still to come.
    scanned_ = buffer.position() + std::max(from, view.size() - 1);
    if (reader.exhausted()) return not_closed("");
    // 5.5 MiB held gives 6, and the next buffer is then at least 12 MiB unless the limit is lower.
    // Rounding up also means that a buffer which passes the test is below the limit, so the refill
    // has room to ask for something.
    const std::size_t held = buffer.size() / kMiB + 1;
    if (held > kMaxSizeFactor) return not_closed(fmt::format(" within {} MiB", kMaxSizeFactor));
    // Doubling keeps the copies of a growing block linear in its length.
    size_factor = std::min(kMaxSizeFactor, std::max(size_factor + 1, 2 * held));
    auto got = buffer.refill(reader, size_factor);
    if (!got) return std::unexpected(std::move(got.error()));
  }
}

// Starts over with a copy of `bytes`; views into the old contents become invalid and the count of
// consumed bytes returns to 0. The spare byte keeps the allocation from being empty.
void ObjectBuffer::assign(std::string_view bytes) {
  data_ = std::make_unique<char[]>(bytes.size() + 1);
  capacity_ = bytes.size() + 1;
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  begin_ = 0;
  end_ = bytes.size();
  consumed_ = 0;
}

// Moves the unparsed tail to the front and reads behind it, returning the number of new bytes.
// Views taken from the buffer earlier must not be used afterwards.
helper::Result<std::size_t> ObjectBuffer::refill(ObjectReader& reader, std::size_t size_factor) {
  if (size_factor > kMaxSizeFactor) return std::unexpected(helper::Report::msg("Ran out of memory"));
  const std::size_t unparsed = size();
  // The factor sets the total size, not the amount to add: with 3 MiB unparsed, a factor of 8
  // leaves room for 5 more. If the tail already fills that size, nothing is requested.
  std::size_t block = std::max(unparsed, size_factor * kMiB);
  // A small object gets a small buffer: no megabytes taken for a few lines.
  if (const auto left = reader.remaining(); left && *left < block - unparsed)
    block = unparsed + static_cast<std::size_t>(*left) + 1;
  // The extra byte in the small size keeps the request above zero even when nothing is left, so
  // that the read gets as far as marking the reader exhausted.
  if (block > capacity_) {
    auto grown = std::make_unique_for_overwrite<char[]>(block);
    if (unparsed) std::memcpy(grown.get(), data_.get() + begin_, unparsed);
    data_ = std::move(grown);
    capacity_ = block;
  } else if (begin_ != 0 && unparsed) {
    // Source and target may overlap within the one buffer, which memcpy does not allow.
    std::memmove(data_.get(), data_.get() + begin_, unparsed);
  }
  begin_ = 0;
  // Set before the read, so that after a failed read the buffer still holds exactly the tail.
  end_ = unparsed;
  auto got = reader.read(data_.get() + unparsed, block - unparsed);
  if (!got) return std::unexpected(std::move(got.error()).context("Failed to read the GOCAD object"));
  end_ += *got;
  return *got;
}

// The order decides the message: a text that came with the failure wins, then an incomplete input,
// then the quoted line for a plain failure, and last the name of the error kind. `failure.at`
// refers to the input, so call this before the buffer is refilled.
ParserError to_parser_error(const SyntaxFailure& failure) {
  if (!failure.text.empty()) return parser_error::InvalidSyntax{failure.text};
  if (failure.incomplete) {
    helper::tracing::emit(helper::tracing::Level::Debug, kTarget, "Incomplete file: size unknown", {});
    return parser_error::IncompleteFile{};
  }
  if (failure.kind == ErrorKind::Fail) {
    std::string text = fmt::format("Parser failed at/after line/Position `{}`", failing_line_text(failure.at));
    helper::tracing::emit(helper::tracing::Level::Info, kTarget, text, {});
    return parser_error::InvalidSyntax{std::move(text)};
  }
  return parser_error::InvalidSyntax{fmt::format("Parser with message {}", error_kind_name(failure.kind))};
}

// Reads just the start line and returns the object's type; what follows stays in the buffer for
// the reader of that type. The buffer may be empty at first.
helper::Result<GocadObjectType> read_streaming_records(ObjectReader& reader, ObjectBuffer& buffer) {
  std::size_t size_factor = 1;
  for (;;) {
    auto start = parse_object_start(buffer.view());
    if (start) {
      if (helper::tracing::enabled(helper::tracing::Level::Debug, kTarget))
        helper::tracing::emit(helper::tracing::Level::Debug, kTarget,
                              fmt::format("Read {} version {}", object_type_name(start->value.type),
                                          start->value.version),
                              {});
      buffer.consume_to(start->rest);
      return start->value.type;
    }
    // A failure on an empty buffer says nothing about the object yet, so it leads to a refill
    // instead of an error.
    if (!start.error().incomplete && buffer.size() != 0) {
      helper::tracing::emit(helper::tracing::Level::Debug, kTarget, "Parsing failed", {});
      return fail(to_parser_error(start.error()));
    }
    // An object that ends inside its start line never completes it.
    if (reader.exhausted()) return fail(parser_error::IncompleteFile{});
    ++size_factor;
    auto got = buffer.refill(reader, size_factor);
    if (!got) return std::unexpected(std::move(got.error()));
  }
}

// Fills `out` until the input runs out, the object ends or a new geometry part begins. The last
// flag of the result is true when a record or END stopped the batch and false when more input is
// needed.
std::expected<BatchEnd, SyntaxFailure> parse_record_batch(std::string_view input, bool header_mode,
                                                          std::vector<GocadRecord>& out) {
  out.clear();
  for (;;) {
    if (input.empty()) return BatchEnd{input, false, false};
    if (auto after = end_line(input)) return BatchEnd{*after, true, true};
    auto r = parse_mesh_record(input);
    if (!r) {
      // The rest begins at the start of the partial record, which is parsed afresh after a refill.
      // Records already in `out` stay valid until then.
      if (r.error().incomplete) return BatchEnd{input, false, false};
      return std::unexpected(std::move(r.error()));
    }
    GocadRecord& record = r->value;
    if (header_mode) {
      const auto i = record.index();
      // Relies on vertices and elements being the first four alternatives of GocadRecord. The rest
      // is `input`, not what follows, so the record is still there for the next pass.
      if (i <= 3) return BatchEnd{input, false, true};  // a vertex or an element
      if (std::holds_alternative<record::End>(record)) return BatchEnd{r->rest, true, true};
    }
    if (std::holds_alternative<record::End>(record)) return BatchEnd{r->rest, true, true};
    // Delivered as the last record of its batch, so the caller can switch parts before it sees
    // anything that belongs to the new one.
    if (std::holds_alternative<record::GeometryPart>(record)) {
      out.push_back(std::move(record));
      return BatchEnd{r->rest, false, true};
    }
    if (!is_blank_entry(record)) out.push_back(std::move(record));
    input = r->rest;
  }
}

// Collects header data alone: the first vertex, element, geometry part or END sets `ended`, and
// what follows is not parsed.
std::expected<BatchEnd, SyntaxFailure> parse_header_records(std::string_view input, std::vector<GocadRecord>& out) {
  out.clear();
  for (;;) {
    if (input.empty()) return BatchEnd{input, false, false};
    if (auto after = end_line(input)) return BatchEnd{*after, true, true};
    auto r = parse_mesh_record(input);
    if (!r) {
      if (r.error().incomplete) return BatchEnd{input, false, false};
      // The parser's own failure is replaced by one that points at the start of the failing
      // record, so the message quotes that line.
      return std::unexpected(SyntaxFailure{input, ErrorKind::Fail, false, {}});
    }
    GocadRecord& record = r->value;
    if (record.index() <= 3 || std::holds_alternative<record::GeometryPart>(record) ||
        std::holds_alternative<record::End>(record))
      return BatchEnd{r->rest, true, true};
    // Unknown lines go too, except for property lines that are not UTF-8. The test for Unknown has
    // to stand before names_properties, which would throw for another kind.
    const bool dropped = std::holds_alternative<record::Comment>(record) ||
                         (std::holds_alternative<record::Unknown>(record) && !names_properties(record)) ||
                         std::holds_alternative<record::IgnoredSplitNodes>(record) ||
                         std::holds_alternative<record::IgnoredSplitFaces>(record) || is_blank_entry(record);
    if (!dropped) out.push_back(std::move(record));
    input = r->rest;
  }
}

std::expected<BatchEnd, SyntaxFailure> parse_sgrid_header_records(std::string_view input,
                                                                  std::vector<GocadRecord>& out) {
  out.clear();
  for (;;) {
    if (input.empty()) return BatchEnd{input, false, false};
    if (auto after = end_line(input)) return BatchEnd{*after, true, true};
    auto r = parse_sgrid_record(input);
    if (!r) {
      if (r.error().incomplete) return BatchEnd{input, false, false};
      return std::unexpected(std::move(r.error()));
    }
    GocadRecord& record = r->value;
    // A vertex or an element is an error in this header, unlike in parse_header_records, where it
    // ends the reading.
    if (record.index() <= 3) return std::unexpected(SyntaxFailure{r->rest, ErrorKind::Fail, false, {}});
    if (std::holds_alternative<record::End>(record)) return BatchEnd{r->rest, true, true};
    // Here the kinds to keep are listed, and anything else is passed over without a word. Of the
    // property maps just the one named HEADER is let through.
    bool keep = std::holds_alternative<record::SplitNodeData>(record) ||
                std::holds_alternative<record::SplitFace>(record) ||
                (std::holds_alternative<record::PropertyEntry>(record) && !is_blank_entry(record));
    if (const auto* map = std::get_if<record::PropertyMap>(&record)) keep = map->name == "HEADER";
    if (keep) out.push_back(std::move(record));
    input = r->rest;
  }
}

}  // namespace oxa::parsers::gocad
