#include "vav_id/xml/decode.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "oxa/helper/xml/xml.hpp"
#include "vav_id/xml/reader.hpp"
#include "../large_lists.hpp"
#include "base64_symbols.hpp"
#include "blocks.hpp"
#include "vector_room.hpp"

namespace vav_id::xml {
namespace {

using model::DataBuffer;

ValidationError short_input() {
  return ValidationError::IO{IoError(IoErrorKind::UnexpectedEof, 0, "failed to fill whole buffer")};
}

// The values of an array that no allocation can hold. Their count is known
// (checked against the file) before any room is asked for.
ValidationError cannot_hold(std::uint64_t count, XmlScalarType type, std::string_view name) {
  std::uint64_t bytes = 0;
  std::string what = "cannot hold the " + std::to_string(count) + " values";
  if (!__builtin_mul_overflow(count, std::uint64_t{xml_scalar_type_size(type)}, &bytes))
    what += " (" + std::to_string(bytes) + " bytes)";
  what += " of data array";
  if (!name.empty()) what += " \"" + std::string(name) + "\"";
  return ValidationError::IO{IoError(IoErrorKind::OutOfMemory, 0, std::move(what))};
}

// Runs a decode whose lists are sized from the file: a size that cannot be
// had ends in the error of `cannot_hold`, not in an exception.
template <class Decode>
auto holding(std::uint64_t count, XmlScalarType type, std::string_view name, Decode&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(cannot_hold(count, type, name));
}

template <class F>
auto with_type(XmlScalarType type, F&& f) {
  switch (type) {
    case XmlScalarType::Int8: return f(std::int8_t{});
    case XmlScalarType::UInt8: return f(std::uint8_t{});
    case XmlScalarType::Int16: return f(std::int16_t{});
    case XmlScalarType::UInt16: return f(std::uint16_t{});
    case XmlScalarType::Int32: return f(std::int32_t{});
    case XmlScalarType::UInt32: return f(std::uint32_t{});
    case XmlScalarType::Int64: return f(std::int64_t{});
    case XmlScalarType::UInt64: return f(std::uint64_t{});
    case XmlScalarType::Float32: return f(float{});
    case XmlScalarType::Float64: break;
  }
  return f(double{});
}

template <class T>
T swap_bytes(T value) {
  using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                               std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
  return std::bit_cast<T>(std::byteswap(std::bit_cast<U>(value)));
}

template <class T>
DataBuffer typed_buffer(std::span<const std::uint8_t> bytes, model::ByteOrder order) {
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  const bool swap = (order == model::ByteOrder::BigEndian) == (std::endian::native == std::endian::little);
  if constexpr (sizeof(T) > 1) {
    if (swap)
      for (T& v : values) v = swap_bytes(v);
  }
  return DataBuffer{std::move(values)};
}

// ---- ascii -----------------------------------------------------------------

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

template <class T>
std::expected<T, ValidationError> ascii_value(std::string_view token) {
  if constexpr (std::is_floating_point_v<T>) {
    std::optional<T> v;
    if constexpr (std::is_same_v<T, float>) v = oxa::helper::xml::parse_float(token);
    else v = oxa::helper::xml::parse_double(token);
    if (!v) return std::unexpected(ValidationError::ParseFloat{ParseFloatError(ParseFloatError::Kind::Invalid)});
    return *v;
  } else {
    using Kind = ParseIntError::Kind;
    auto fail = [](Kind k) { return std::unexpected(ValidationError(ValidationError::ParseInt{ParseIntError(k)})); };
    std::string_view digits = token;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-'))) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty()) return fail(Kind::InvalidDigit);
    for (char c : digits)
      if (c < '0' || c > '9') return fail(Kind::InvalidDigit);
    T value{};
    const char* first = negative ? token.data() : digits.data();
    auto [end, ec] = std::from_chars(first, token.data() + token.size(), value);
    if (ec == std::errc::result_out_of_range) return fail(negative ? Kind::NegOverflow : Kind::PosOverflow);
    if (ec != std::errc{} || end != token.data() + token.size()) return fail(Kind::InvalidDigit);
    return value;
  }
}

template <class T>
std::expected<DataBuffer, ValidationError> ascii_values(std::string_view text, std::uint64_t expected) {
  std::vector<T> values;
  // Never trust the expected count beyond what the text can hold.
  values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, text.size() / 2 + 1)));
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii_blank(text[i])) ++i;
    if (i >= text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !ascii_blank(text[i])) ++i;
    auto v = ascii_value<T>(text.substr(start, i - start));
    if (!v) return std::unexpected(std::move(v.error()));
    values.push_back(*v);
  }
  return DataBuffer{std::move(values)};
}

// ---- Base64 -----------------------------------------------------------

constexpr std::uint32_t kNoSymbol = 0x01000000;

// Per position in a group of four, what a symbol adds to the group's three
// bytes (in memory order, little-endian word); a byte that is no symbol
// sets kNoSymbol. "=" adds nothing: it is checked before decoding.
struct GroupTables {
  std::array<std::array<std::uint32_t, 256>, 4> at{};
};
constexpr GroupTables kGroupTables = [] {
  GroupTables t;
  for (auto& table : t.at) table.fill(kNoSymbol);
  auto set = [&](int c, std::uint32_t s) {
    t.at[0][std::size_t(c)] = s << 2;
    t.at[1][std::size_t(c)] = (s >> 4) | ((s & 0x0F) << 12);
    t.at[2][std::size_t(c)] = ((s >> 2) << 8) | ((s & 0x03) << 22);
    t.at[3][std::size_t(c)] = s << 16;
  };
  for (int c = 0; c < 256; ++c)
    if (kBase64Symbols[std::size_t(c)] != 0xFF) set(c, kBase64Symbols[std::size_t(c)]);
  for (auto& table : t.at) table[std::size_t('=')] = 0;
  return t;
}();

// Decodes `groups` whole groups; writes one byte past the 3 × groups it
// gives. Gives false when a byte is no symbol.
bool decode_groups_into(const char* text, std::size_t groups, std::uint8_t* out) {
  const auto& t = kGroupTables.at;
  std::uint32_t seen = 0;
  for (std::size_t g = 0; g < groups; ++g, text += 4, out += 3) {
    const std::uint32_t v = t[0][static_cast<unsigned char>(text[0])] | t[1][static_cast<unsigned char>(text[1])] |
                            t[2][static_cast<unsigned char>(text[2])] | t[3][static_cast<unsigned char>(text[3])];
    seen |= v;
    std::memcpy(out, &v, 4);
  }
  return (seen & kNoSymbol) == 0;
}

}  // namespace

std::expected<std::size_t, Base64Error> base64_check(std::string_view text, Base64Rules rules) {
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  // Every byte in front of the padding must be a symbol; where one is not,
  // the decode finds and names it.
  const auto& first = kGroupTables.at[0];
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    seen |= first[c] | (c == '=' ? kNoSymbol : 0);
  }
  const std::size_t tail = data % 4;
  const std::size_t padding = text.size() - data;
  const bool padded = (tail == 0 && padding == 0) || (tail == 2 && padding == 2) || (tail == 3 && padding == 1);
  bool last_clean = true;
  if (tail != 0 && data > 0) {
    const std::uint32_t last = first[static_cast<unsigned char>(text[data - 1])] >> 2;
    last_clean = rules == Base64Rules::Lenient || (last & (tail == 2 ? 0x0F : 0x03)) == 0;
  }
  if ((seen & kNoSymbol) != 0 || tail == 1 || !padded || !last_clean) {
    std::vector<std::uint8_t> unused;
    auto r = base64_decode(text, rules, unused);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return data / 4 * 3 + (tail == 0 ? 0 : tail - 1);
}

void base64_decode_range(std::string_view text, std::uint64_t first, std::size_t count, std::uint8_t* out,
                         std::vector<std::uint8_t>& scratch) {
  constexpr std::size_t kBlockGroups = 16384;  // 48 KiB of bytes at a time
  if (scratch.size() < kBlockGroups * 3 + 1) scratch.resize(kBlockGroups * 3 + 1);
  std::uint64_t at = first;
  const std::uint64_t end = first + count;
  while (at < end) {
    const std::uint64_t group = at / 3;
    const std::uint64_t groups = std::min<std::uint64_t>(kBlockGroups, (end + 2) / 3 - group);
    (void)decode_groups_into(text.data() + group * 4, static_cast<std::size_t>(groups), scratch.data());
    const std::size_t skip = static_cast<std::size_t>(at - group * 3);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(groups * 3 - skip, end - at));
    std::memcpy(out, scratch.data() + skip, n);
    out += n;
    at += n;
  }
}

void PlainArray::read(std::uint64_t first, std::size_t n, void* out) const {
  const std::size_t size = xml_scalar_type_size(type);
  auto* bytes = static_cast<std::uint8_t*>(out);
  thread_local std::vector<std::uint8_t> scratch;
  base64_decode_range(text, header_size + first * size, n * size, bytes, scratch);
  const bool swap = (byte_order == model::ByteOrder::BigEndian) == (std::endian::native == std::endian::little);
  if (!swap || size == 1) return;
  with_type(type, [&]<class T>(T) {
    if constexpr (sizeof(T) > 1) {
      T* values = static_cast<T*>(out);
      for (std::size_t i = 0; i < n; ++i) values[i] = swap_bytes(values[i]);
    }
    return 0;
  });
}

namespace {

// An uncompressed run: its Base64 checked by the strict rules, its values
// counted past the header word.
std::expected<PlainArray, ValidationError> plain_run(std::string_view text, std::size_t header_size,
                                                     XmlScalarType type, const DecodeSettings& settings) {
  auto bytes = base64_check(text, Base64Rules::Strict);
  if (!bytes) return std::unexpected(ValidationError::Base64Decode{std::move(bytes.error())});
  if (*bytes < header_size) return std::unexpected(short_input());
  return PlainArray{text, header_size, type, settings.byte_order, (*bytes - header_size) / xml_scalar_type_size(type)};
}

// The values of a located run, decoded straight into their list in blocks
// that stay in the cache, without a list of the run's bytes in between.
DataBuffer plain_buffer(const PlainArray& run) {
  return with_type(run.type, [&]<class T>(T) {
    std::vector<T> values;
    detail::reserve_large(values, static_cast<std::size_t>(run.count));
    values.resize(static_cast<std::size_t>(run.count));
    run.read(0, values.size(), values.data());
    return DataBuffer{std::move(values)};
  });
}

// Skips the header word of an uncompressed array.
std::expected<DataBuffer, ValidationError> plain_values(std::string_view text, std::size_t header_size,
                                                        XmlScalarType type, const DecodeSettings& settings) {
  auto run = plain_run(text, header_size, type, settings);
  if (!run) return std::unexpected(std::move(run.error()));
  return plain_buffer(*run);
}

// The run of an uncompressed appended array of `count` values.
std::expected<PlainArray, ValidationError> appended_run(const AppendedData& appended, std::uint64_t offset,
                                                        std::uint64_t count, XmlScalarType type,
                                                        const DecodeSettings& settings) {
  const std::size_t header_size = xml_scalar_type_size(settings.header_type);
  const std::string_view text = appended.data;
  if (offset > text.size()) return std::unexpected(ValidationError::InvalidDataFormat{});
  const std::string_view from = text.substr(static_cast<std::size_t>(offset));
  const std::size_t size = xml_scalar_type_size(type);
  if (count > (std::numeric_limits<std::uint64_t>::max() - header_size) / size)
    return std::unexpected(ValidationError::InvalidDataFormat{});
  const auto chars = base64_chars(header_size + count * size);
  if (!chars || *chars > from.size()) return std::unexpected(ValidationError::InvalidDataFormat{});
  return plain_run(from.substr(0, static_cast<std::size_t>(*chars)), header_size, type, settings);
}

std::expected<DataBuffer, ValidationError> compressed_values(std::string_view text, std::size_t header_size,
                                                             XmlScalarType type, const DecodeSettings& settings,
                                                             std::uint64_t count, std::string_view name,
                                                             bool traced = true) {
  const std::size_t size = xml_scalar_type_size(type);
  if (count > std::numeric_limits<std::uint64_t>::max() / size)
    return std::unexpected(ValidationError::InvalidDataFormat{});
  std::vector<std::uint8_t> scratch;
  // The blocks inflate straight into the values, which are then put in the
  // machine's byte order where the file's differs.
  return with_type(type, [&]<class T>(T) -> std::expected<DataBuffer, ValidationError> {
    std::vector<T> values;
    VectorRoom<T> room(values);
    auto done = codec::decode_blocks_into(scratch, text, header_size, settings, count * size, room, traced);
    if (!done) {
      if (auto* m = std::get_if<ValidationError::DataArraySizeMismatch>(&done.error().value)) {
        m->expected = count;
        m->actual /= size;
      } else if (const auto* io = std::get_if<ValidationError::IO>(&done.error().value);
                 io && io->payload.kind() == IoErrorKind::OutOfMemory && values.capacity() < count) {
        return std::unexpected(cannot_hold(count, type, name));
      }
      return std::unexpected(std::move(done.error()));
    }
    const bool swap = (settings.byte_order == model::ByteOrder::BigEndian) == (std::endian::native == std::endian::little);
    if constexpr (sizeof(T) > 1) {
      if (swap)
        for (T& v : values) v = swap_bytes(v);
    }
    return DataBuffer{std::move(values)};
  });
}

std::expected<DataBuffer, ValidationError> appended_values(const AppendedData& appended, std::uint64_t offset,
                                                           std::uint64_t count, XmlScalarType type,
                                                           const DecodeSettings& settings, std::string_view name) {
  if (settings.compressor != model::Compressor::None) {
    const std::size_t header_size = xml_scalar_type_size(settings.header_type);
    const std::string_view text = appended.data;
    if (offset > text.size()) return std::unexpected(ValidationError::InvalidDataFormat{});
    return compressed_values(text.substr(static_cast<std::size_t>(offset)), header_size, type, settings, count, name);
  }
  auto run = appended_run(appended, offset, count, type, settings);
  if (!run) return std::unexpected(std::move(run.error()));
  return plain_buffer(*run);
}

std::string_view first_text(const DataArray& array) {
  if (array.data.empty()) return {};
  const auto* text = std::get_if<DataArrayItem::Text>(&array.data.front().value);
  return text ? text->view() : std::string_view{};
}

}  // namespace

std::expected<void, Base64Error> base64_decode(std::string_view text, Base64Rules rules,
                                               std::vector<std::uint8_t>& out) {
  auto symbol = [](char c) -> int {
    const std::uint8_t s = kBase64Symbols[static_cast<unsigned char>(c)];
    return s == 0xFF ? -1 : s;
  };
  std::size_t data = text.find('=');
  if (data == std::string_view::npos) data = text.size();
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i < data; ++i) seen |= kBase64Symbols[static_cast<unsigned char>(text[i])];
  for (std::size_t i = data; i < text.size(); ++i) seen |= text[i] == '=' ? 0 : 0xFF;
  if (seen > 63) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (i < data ? symbol(c) < 0 : c != '=')
        return std::unexpected(Base64Error::InvalidByte{i, static_cast<std::uint8_t>(c)});
    }
  }
  const std::size_t padding = text.size() - data;
  const std::size_t tail = data % 4;
  if (tail == 1) return std::unexpected(Base64Error::InvalidLength{data});
  if ((tail == 0 && padding != 0) || (tail == 2 && padding != 2) || (tail == 3 && padding != 1))
    return std::unexpected(Base64Error::InvalidPadding{});
  const std::size_t start = out.size();
  out.reserve(start + data / 4 * 3 + 2);
  out.resize(start + data / 4 * 3);
  std::uint8_t* to = out.data() + start;
  std::size_t i = 0;
  for (; i + 4 <= data; i += 4, to += 3) {
    const std::uint32_t v = (std::uint32_t(kBase64Symbols[static_cast<unsigned char>(text[i])]) << 18) |
                            (std::uint32_t(kBase64Symbols[static_cast<unsigned char>(text[i + 1])]) << 12) |
                            (std::uint32_t(kBase64Symbols[static_cast<unsigned char>(text[i + 2])]) << 6) |
                            std::uint32_t(kBase64Symbols[static_cast<unsigned char>(text[i + 3])]);
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
  }
  if (tail != 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < tail; ++k) v |= static_cast<std::uint32_t>(symbol(text[i + k])) << (18 - 6 * k);
    const int last = symbol(text[data - 1]);
    const int unused = tail == 2 ? 0x0F : 0x03;
    if (rules == Base64Rules::Strict && (last & unused) != 0)
      return std::unexpected(Base64Error::InvalidLastSymbol{data - 1, static_cast<std::uint8_t>(text[data - 1])});
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (tail == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return {};
}

DataBuffer bytes_to_buffer(std::span<const std::uint8_t> bytes, XmlScalarType type, model::ByteOrder order) {
  return with_type(type, [&](auto tag) { return typed_buffer<decltype(tag)>(bytes, order); });
}

std::expected<model::DataBuffer, ValidationError> decode_appended_array(const AppendedData& appended,
                                                                        std::uint64_t offset, std::uint64_t count,
                                                                        XmlScalarType type,
                                                                        const DecodeSettings& settings) {
  return holding(count, type, {}, [&] { return appended_values(appended, offset, count, type, settings, {}); });
}

model::DataBuffer PlainArray::values() const { return plain_buffer(*this); }

std::expected<model::DataBuffer, ValidationError> CompressedArray::values() const {
  // Its header was written to the trace when it was located.
  return holding(count, type, name,
                 [&] { return compressed_values(text, header_size, type, settings, count, name, false); });
}

std::expected<CompressedArray, ValidationError> compressed_array(const DataArray& array, std::uint64_t tuples,
                                                                 const AppendedData* appended,
                                                                 const DecodeSettings& settings) {
  const std::uint64_t expected = tuples * array.number_of_components;  // wraps, as the count is defined
  std::string_view text;
  if (array.format == DataArrayFormat::Binary && !array.data.empty()) {
    text = first_text(array);
  } else if (array.format == DataArrayFormat::Appended && appended != nullptr) {
    const std::uint64_t offset = array.offset.value_or(0);
    if (offset > appended->data.size()) return std::unexpected(ValidationError::InvalidDataFormat{});
    text = appended->data.substr(static_cast<std::size_t>(offset));
  } else {
    return std::unexpected(ValidationError::InvalidDataFormat{});
  }
  const std::size_t size = xml_scalar_type_size(array.scalar_type);
  if (expected > std::numeric_limits<std::uint64_t>::max() / size)
    return std::unexpected(ValidationError::InvalidDataFormat{});
  const std::size_t header_size = xml_scalar_type_size(settings.header_type);
  return holding(expected, array.scalar_type, array.name, [&]() -> std::expected<CompressedArray, ValidationError> {
    auto located = codec::locate_blocks(text, header_size, settings, expected * size);
    if (!located) {
      // As the whole decode names it: in values, with the array's name.
      if (auto* m = std::get_if<ValidationError::DataArraySizeMismatch>(&located.error().value)) {
        m->name = array.name;
        m->expected = expected;
        m->actual /= size;
      }
      return std::unexpected(std::move(located.error()));
    }
    return CompressedArray{text,           header_size,         settings,
                           array.scalar_type, expected,         array.name,
                           located->data,  located->block_size, std::move(located->offsets)};
  });
}

std::expected<PlainArray, ValidationError> plain_array(const DataArray& array, std::uint64_t tuples,
                                                       const AppendedData* appended, const DecodeSettings& settings) {
  const std::uint64_t expected = tuples * array.number_of_components;  // wraps, as the count is defined
  std::expected<PlainArray, ValidationError> run = std::unexpected(ValidationError::InvalidDataFormat{});
  if (array.format == DataArrayFormat::Binary && !array.data.empty())
    run = plain_run(first_text(array), xml_scalar_type_size(settings.header_type), array.scalar_type, settings);
  else if (array.format == DataArrayFormat::Appended && appended != nullptr)
    run = appended_run(*appended, array.offset.value_or(0), expected, array.scalar_type, settings);
  if (run && run->count != expected)
    return std::unexpected(ValidationError::DataArraySizeMismatch{array.name, expected, run->count});
  return run;
}

std::expected<model::FieldArray, ValidationError> data_array_to_buffer(DataArray array, std::uint64_t tuples,
                                                                       const AppendedData* appended,
                                                                       const DecodeSettings& settings) {
  const std::uint64_t expected = tuples * array.number_of_components;  // wraps, as the count is defined
  const std::size_t header_size = xml_scalar_type_size(settings.header_type);
  auto values = holding(expected, array.scalar_type, array.name, [&]() -> std::expected<DataBuffer, ValidationError> {
    switch (array.format) {
      case DataArrayFormat::Ascii:
        return with_type(array.scalar_type,
                         [&](auto tag) { return ascii_values<decltype(tag)>(first_text(array), expected); });
      case DataArrayFormat::Binary:
        if (array.data.empty()) break;
        if (settings.compressor == model::Compressor::None)
          return plain_values(first_text(array), header_size, array.scalar_type, settings);
        return compressed_values(first_text(array), header_size, array.scalar_type, settings, expected, array.name);
      case DataArrayFormat::Appended:
        if (appended == nullptr) break;
        return appended_values(*appended, array.offset.value_or(0), expected, array.scalar_type, settings, array.name);
    }
    return std::unexpected(ValidationError::InvalidDataFormat{});
  });
  if (!values) {
    // The block header already told the array's size.
    if (auto* m = std::get_if<ValidationError::DataArraySizeMismatch>(&values.error().value)) m->name = array.name;
    return std::unexpected(std::move(values.error()));
  }
  const std::uint64_t actual = values->size();
  if (actual != expected)
    return std::unexpected(ValidationError::DataArraySizeMismatch{std::move(array.name), expected, actual});
  return model::FieldArray{std::move(array.name), array.number_of_components, std::move(*values)};
}

namespace {

template <class Out>
std::optional<std::vector<Out>> unsigned_list(const DataBuffer& buffer) {
  return std::visit(
      [](const auto& values) -> std::optional<std::vector<Out>> {
        using V = std::decay_t<decltype(values)>;
        if constexpr (std::is_same_v<V, model::Bits>) {
          return std::nullopt;
        } else {
          using T = typename V::value_type;
          std::vector<Out> out;
          out.reserve(values.size());
          for (const T v : values) {
            if constexpr (std::is_floating_point_v<T>) {
              // Greater than -1 and below 2^64 (or 256), truncated; NaN fails.
              const double limit = std::is_same_v<Out, std::uint8_t> ? 256.0 : 18446744073709551616.0;
              if (!(v > T(-1)) || !(static_cast<double>(v) < limit)) return std::nullopt;
              out.push_back(static_cast<Out>(v));
            } else {
              if constexpr (std::is_signed_v<T>) {
                if (v < 0) return std::nullopt;
              }
              if (static_cast<std::uint64_t>(v) > std::numeric_limits<Out>::max()) return std::nullopt;
              out.push_back(static_cast<Out>(v));
            }
          }
          return out;
        }
      },
      buffer.values);
}

}  // namespace

std::optional<std::vector<std::uint64_t>> buffer_to_u64_list(const DataBuffer& buffer) {
  return unsigned_list<std::uint64_t>(buffer);
}

std::optional<std::vector<std::uint8_t>> buffer_to_u8_list(const DataBuffer& buffer) {
  return unsigned_list<std::uint8_t>(buffer);
}

}  // namespace vav_id::xml
