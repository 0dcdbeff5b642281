/*
 * Turns the blocks in front of a SEG-Y file's traces into text, structs and JSON. The text and
 * extended header readers take the whole mapping and find their offset through one check for a
 * leading 128-byte tape label, while the tape label and binary header parsers take bytes already
 * cut out for them. The binary header parser settles the byte order first, because its multi-byte
 * reads depend on it, and lets the settings replace some of what the file says. Text blocks are
 * judged EBCDIC or ASCII one by one. The JSON writers share one wrapper that turns library
 * exceptions into read errors, and parsing keeps no state between calls.
 */
#include "nubo/segy/convert_headers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "bytes.hpp"
#include "utf8.hpp"

namespace nubo::segy {

// Printable positions follow code page 1047 onto ISO 8859-1.
const std::array<std::uint8_t, 256> EBCDIC_TO_ASCII = {
    0x00, 0x01, 0x02, 0x03, 0x85, 0x09, 0x86, 0x7F, 0x87, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  //
    0x10, 0x11, 0x12, 0x13, 0x8F, 0x0A, 0x08, 0x97, 0x18, 0x19, 0x9C, 0x9D, 0x1C, 0x1D, 0x1E, 0x1F,  //
    0x80, 0x81, 0x82, 0x83, 0x84, 0x92, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,  //
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,  //
    0x20, 0xA0, 0xE2, 0xE4, 0xE0, 0xE1, 0xE3, 0xE5, 0xE7, 0xF1, 0xA2, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,  //
    0x26, 0xE9, 0xEA, 0xEB, 0xE8, 0xED, 0xEE, 0xEF, 0xEC, 0xDF, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,  //
    0x2D, 0x2F, 0xC2, 0xC4, 0xC0, 0xC1, 0xC3, 0xC5, 0xC7, 0xD1, 0xA6, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,  //
    0xF8, 0xC9, 0xCA, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,  //
    0xD8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xAB, 0xBB, 0xF0, 0xFD, 0xFE, 0xB1,  //
    0xB0, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xAA, 0xBA, 0xE6, 0xB8, 0xC6, 0xA4,  //
    0xB5, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xA1, 0xBF, 0xD0, 0x5B, 0xDE, 0xAE,  //
    0xAC, 0xA3, 0xA5, 0xB7, 0xA9, 0xA7, 0xB6, 0xBC, 0xBD, 0xBE, 0xDD, 0xA8, 0xAF, 0x5D, 0xB4, 0xD7,  //
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xAD, 0xF4, 0xF6, 0xF2, 0xF3, 0xF5,  //
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xB9, 0xFB, 0xFC, 0xF9, 0xFA, 0xFF,  //
    0x5C, 0xF7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xB2, 0xD4, 0xD6, 0xD2, 0xD3, 0xD5,  //
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xDB, 0xDC, 0xD9, 0xDA, 0x9F,  //
};

namespace {

// The letter C in both encodings. The lines of a SEG-Y text header customarily begin with it, so
// it tells where the header starts and how it is encoded.
constexpr std::uint8_t kAsciiC = 0x43;
constexpr std::uint8_t kEbcdicC = 0xC3;

// Only a view: the bytes are not copied and must outlive the returned span.
std::span<const std::uint8_t> as_u8(std::span<const std::byte> s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// 1-based position of a binary-header field, as an offset into its 400 bytes.
constexpr std::size_t bin(std::size_t position) { return position - 3201; }

// Works only for enumerations whose codes run from 0 without gaps and end in `Invalid`, since the
// comparison is against that last value. For MeasurementSystem, where Invalid is 3, code 2 gives
// Feet and code 7 gives Invalid. An enumeration with negative or missing codes needs its own
// check, as the sorting code has.
template <class E>
E clamp_code(std::uint16_t code, E invalid) {
  return code > static_cast<std::uint16_t>(invalid) ? invalid : static_cast<E>(code);
}

// The field ends at its first zero byte, or at its full width if it has none. The strict JSON dump
// refuses strings that are not UTF-8, so the raw bytes go through `utf8_lossy` first.
std::string field_text(std::span<const std::uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return detail::utf8_lossy(field.first(static_cast<std::size_t>(end - field.begin())));
}

// `position` counts from 1, so position 5 starts at offset 4. The length comes from the
// destination array, and the caller must already have checked that the label holds position - 1 +
// N bytes.
template <std::size_t N>
void copy_field(std::array<std::uint8_t, N>& to, std::span<const std::uint8_t> label, std::size_t position) {
  std::copy_n(label.begin() + static_cast<std::ptrdiff_t>(position - 1), N, to.begin());
}

// These tables are indexed by the enumerator's value, so their order must follow the enumeration
// and a new code needs its name in the same place. The strings go into the JSON as they stand, so
// renaming one changes the output.
std::string_view name(TraceSortingCode c) {
  static constexpr std::string_view kNames[] = {"Other",           "Unknown",
                                                "AsRec",           "CDPEnsemble",
                                                "SingleFoldContinuous", "HorizontalStack",
                                                "CommonSourcePoint",    "CommonReceiverPoint",
                                                "CommonOffsetPoint",    "CommonMidPoint",
                                                "CommonConversionPoint", "Invalid"};
  // Sorting codes begin at -1, hence the shift by one: Other (-1) is entry 0 and code 9 is entry
  // 10, which leaves entry 11 for Invalid.
  return kNames[static_cast<int>(c) + 1];
}
std::string_view name(SweepType c) {
  static constexpr std::string_view kNames[] = {"Unspecified", "Linear", "Parabolic", "Exponential", "Other", "Invalid"};
  return kNames[static_cast<int>(c)];
}
std::string_view name(TaperType c) {
  static constexpr std::string_view kNames[] = {"Unspecified", "Linear", "Cosine2", "Other", "Invalid"};
  return kNames[static_cast<int>(c)];
}
std::string_view name(YesNoFlag c) {
  static constexpr std::string_view kNames[] = {"Unspecified", "No", "Yes", "Invalid"};
  return kNames[static_cast<int>(c)];
}
std::string_view name(AmplitudeRecoveryMethod c) {
  static constexpr std::string_view kNames[] = {"Unspecified", "None",  "SphericalDivergence",
                                                "Agc",         "Other", "Invalid"};
  return kNames[static_cast<int>(c)];
}
std::string_view name(ImpulseSignalPolarity c) {
  static constexpr std::string_view kNames[] = {"Unspecified", "IncreasePressureMinus", "IncreasePressurePlus",
                                                "Invalid"};
  return kNames[static_cast<int>(c)];
}
std::string_view name(VibratoryPolarityCode c) {
  static constexpr std::string_view kNames[] = {"Unspecified", "From338", "From23",  "From68",  "From113",
                                                "From158",     "From203", "From248", "From293", "Invalid"};
  return kNames[static_cast<int>(c)];
}
std::string_view name(TimeBasisCode c) {
  static constexpr std::string_view kNames[] = {"Unspecified", "Local",     "GreenwichGMT", "Other",
                                                "CoordinatedUTC", "GlobalGPS", "Invalid"};
  return kNames[static_cast<int>(c)];
}

// Code 1 is "no" for correlation and "yes" for gain recovery.
YesNoFlag yes_no(std::uint16_t code, bool one_means_yes) {
  // The same stored 2 therefore reads as Yes for correlated traces and as No for recovered gain.
  // Codes from 3 up give Invalid and do not fail the header.
  switch (code) {
    case 0: return YesNoFlag::Unspecified;
    case 1: return one_means_yes ? YesNoFlag::Yes : YesNoFlag::No;
    case 2: return one_means_yes ? YesNoFlag::No : YesNoFlag::Yes;
    default: return YesNoFlag::Invalid;
  }
}

// `fill` adds the keys to an empty object, and ordered_json keeps them in the order they were
// added, so the order of the assignments in the callers is the order in the output. Both filling
// and dumping run inside the try, so a library exception from either comes back as an error value.
template <class F>
std::expected<std::string, SegyReadError> dump(F fill) {
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    fill(j);
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(SegyReadError::json(e.what()));
  }
}

}  // namespace

// A label is assumed only when the file does not begin with a C but has one right behind the space
// a label would take. A file with a C in neither place counts as unlabelled. The size test uses <=
// because the byte at index `kTapeLabelSize` itself is read.
bool has_tape_label(std::span<const std::byte> mapping) {
  if (mapping.size() <= kTapeLabelSize) return false;
  const auto first = static_cast<std::uint8_t>(mapping[0]);
  const auto at128 = static_cast<std::uint8_t>(mapping[kTapeLabelSize]);
  const auto is_c = [](std::uint8_t b) { return b == kAsciiC || b == kEbcdicC; };
  return !is_c(first) && is_c(at128);
}

// The text header and the extended headers both measure from this offset, so a label moves them by
// the same amount.
std::size_t header_start(std::span<const std::byte> mapping) {
  return has_tape_label(mapping) ? kTapeLabelSize : 0;
}

// A leading C settles the question at once. Otherwise a single byte that is neither printable
// ASCII nor NUL, line feed or carriage return makes the block EBCDIC: the EBCDIC digit 1 is 0xF1,
// above 0x7E, and is enough. An empty block counts as ASCII.
bool text_block_is_ebcdic(std::span<const std::byte> block) {
  if (block.empty()) return false;
  const auto first = static_cast<std::uint8_t>(block[0]);
  if (first == kEbcdicC) return true;
  if (first == kAsciiC) return false;
  for (const std::byte b : block) {
    const auto c = static_cast<std::uint8_t>(b);
    const bool printable = c >= 0x20 && c <= 0x7E;
    const bool layout = c == 0x00 || c == 0x0A || c == 0x0D;
    if (!printable && !layout) return true;
  }
  return false;
}

// The encoding is decided once for the whole block and then applied to each byte, so one block is
// never decoded half one way and half the other.
std::string decode_text_block(std::span<const std::byte> block) {
  std::string bytes(block.size(), '\0');
  const bool ebcdic = text_block_is_ebcdic(block);
  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(block[i]);
    bytes[i] = static_cast<char>(ebcdic ? EBCDIC_TO_ASCII[c] : c);
  }
  // The search for the end runs on the translated bytes, so the cut falls at the first NUL of the
  // decoded text whichever encoding the block had. Anything after it is dropped.
  const auto nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  return detail::utf8_lossy({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Only the size needed for the layout found is demanded: 3200 bytes without a tape label, 3328
// with one. The start has to be known before the second check can be made.
std::expected<std::string, SegyReadError> read_text_header(std::span<const std::byte> mapping) {
  if (mapping.size() <= kTapeLabelSize) return std::unexpected(SegyReadError::file_too_short());
  const std::size_t start = header_start(mapping);
  if (mapping.size() < start + kTextHeaderSize) return std::unexpected(SegyReadError::file_too_short());
  return decode_text_block(mapping.subspan(start, kTextHeaderSize));
}

// Reads the label from the first 128 bytes and ignores what follows them. The maximum block size
// is the one field turned into a number and the one whose content can fail the parse; the others
// are copied as raw bytes.
std::expected<TapeLabel, SegyReadError> parse_tape_label(std::span<const std::byte> bytes) {
  if (bytes.size() < kTapeLabelSize) return std::unexpected(SegyReadError::file_too_short());
  const auto label = as_u8(bytes);
  // Label positions 20 to 29, counted from 1.
  const auto digits = label.subspan(19, 10);
  if (const auto fault = detail::utf8_fault(digits))
    return std::unexpected(SegyReadError::try_from_utf8(fault->valid_up_to, fault->error_len));
  // One leading plus sign is accepted. Since the field is always ten bytes wide, at least nine
  // characters remain to be read, and a space among them is refused like any other non-digit.
  std::size_t i = digits[0] == '+' ? 1 : 0;
  std::uint64_t value = 0;
  bool too_large = false;
  for (; i < digits.size(); ++i) {
    const std::uint8_t c = digits[i];
    if (c < '0' || c > '9') return std::unexpected(SegyReadError::invalid_header("invalid digit found in string"));
    // Ten digits reach at most 9999999999, so the 64-bit sum cannot wrap. Only the tenth digit can
    // take it past the 32-bit limit: 4294967295 is accepted, 4294967296 is too large.
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) too_large = true;
  }
  if (too_large) return std::unexpected(SegyReadError::invalid_header("number too large to fit in target type"));
  TapeLabel t;
  t.max_block_size = static_cast<std::uint32_t>(value);
  // The positions count from 1 and the array sizes in `TapeLabel` set the lengths, so the two must
  // be changed together. The length check at the top covers these copies.
  copy_field(t.storage_unit_seq_no, label, 1);
  copy_field(t.segy_revision_no, label, 5);
  copy_field(t.storage_unit_structure, label, 10);
  copy_field(t.binding_number, label, 16);
  copy_field(t.producing_organisation_code, label, 30);
  copy_field(t.creation_date, label, 40);
  copy_field(t.serial_number, label, 51);
  copy_field(t.external_label, label, 69);
  copy_field(t.recording_entity, label, 81);
  copy_field(t.extra, label, 105);
  return t;
}

// Takes exactly the 400 bytes of the binary header, without the text header before them. An
// unknown sample format or a fixed-length flag above 1 fails the parse, whereas the other
// enumerated fields fall back to Invalid.
std::expected<BinHeader, SegyReadError> parse_bin_header(std::span<const std::byte> bytes,
                                                         const SegySettings& settings) {
  if (bytes.size() != kBinHeaderSize) return std::unexpected(SegyReadError::bin_header_length(bytes.size()));
  const std::byte* p = bytes.data();
  BinHeader h;
  // Revision 2 writes 16909060 at 3297-3300; seen byte-reversed, the file is little-endian.
  const bool le = settings.override_to_le.value_or(static_cast<std::uint8_t>(p[bin(3297)]) == 4 &&
                                                   static_cast<std::uint8_t>(p[bin(3298)]) == 3 &&
                                                   static_cast<std::uint8_t>(p[bin(3299)]) == 2 &&
                                                   static_cast<std::uint8_t>(p[bin(3300)]) == 1);
  // Records the order actually used, so an override shows up here just as a detected order does.
  h.binary_flag_direction_is_le = le;
  // Fields are named by their position in the file: 3225 becomes offset 24, where the bytes 00 05
  // read big-endian give 5, the code of Float32.
  const auto u16 = [&](std::size_t position) { return detail::load<std::uint16_t>(p + bin(position), le); };
  const auto u32 = [&](std::size_t position) { return detail::load<std::uint32_t>(p + bin(position), le); };

  // With an override the stored code is not even looked at, so a file whose code is unknown can
  // still be opened.
  if (settings.override_trace_format) {
    h.sample_format_code = *settings.override_trace_format;
  } else {
    const std::uint16_t code = u16(3225);
    const auto format = sample_format_from_code(code);
    if (!format) return std::unexpected(SegyReadError::parse_enum("SampleFormatCode", code));
    h.sample_format_code = *format;
  }
  h.job_id = u32(3201);
  h.line_number = u32(3205);
  h.reel_number = u32(3209);
  h.no_traces = u16(3213);
  h.no_aux_traces = u16(3215);
  h.sample_interval = u16(3217);
  h.sample_interval_original = u16(3219);
  h.no_samples = u16(3221);
  h.no_samples_original = u16(3223);
  h.ensemble_fold = u16(3227);
  // This code is signed. A stored -1 arrives as 65535, which `clamp_code` would turn into Invalid,
  // so it is converted to a signed number first and its range checked by hand.
  const auto sorting = static_cast<std::int16_t>(u16(3229));
  h.sorting_code = sorting >= -1 && sorting <= 9 ? static_cast<TraceSortingCode>(sorting) : TraceSortingCode::Invalid;
  h.vertical_sum = u16(3231);
  h.sweep_frequency_start = u16(3233);
  h.sweep_frequency_end = u16(3235);
  h.sweep_length = u16(3237);
  h.sweep_type = clamp_code(u16(3239), SweepType::Invalid);
  h.sweep_channel_trace_no = u16(3241);
  h.sweep_taper_at_start = u16(3243);
  h.sweep_taper_at_end = u16(3245);
  h.taper_type = clamp_code(u16(3247), TaperType::Invalid);
  h.correlated_traces = yes_no(u16(3249), false);
  h.binary_gain_recovered = yes_no(u16(3251), true);
  h.amplitude_recovery_method = clamp_code(u16(3253), AmplitudeRecoveryMethod::Invalid);
  h.measurement_system = clamp_code(u16(3255), MeasurementSystem::Invalid);
  h.impulse_signal_polarity = clamp_code(u16(3257), ImpulseSignalPolarity::Invalid);
  h.vibratory_polarity_code = clamp_code(u16(3259), VibratoryPolarityCode::Invalid);
  // Taken as two separate bytes, so the byte order does not matter: 01 00 gives {1, 0} either way.
  h.segy_revision_number = {static_cast<std::uint8_t>(p[bin(3501)]), static_cast<std::uint8_t>(p[bin(3502)])};
  const std::uint16_t fixed = u16(3503);
  if (fixed > 1) return std::unexpected(SegyReadError::parse_enum("FixedLengthTraces", fixed));
  h.fixed_length_trace_flag = static_cast<FixedLengthTraces>(fixed);
  h.extended_header_count = u16(3505);
  h.time_basis_code = clamp_code(u16(3511), TimeBasisCode::Invalid);
  // Has to come after the unit was read from the file, or the file's value would replace the
  // override.
  if (settings.override_coordinate_units) h.measurement_system = *settings.override_coordinate_units;
  return h;
}

// A count of 0 returns an empty list before any size is checked, so a short mapping is no error
// then. Otherwise either all blocks are returned or none.
std::expected<std::vector<std::string>, SegyReadError> read_extended_headers(std::span<const std::byte> mapping,
                                                                             std::uint32_t count) {
  if (count == 0) return std::vector<std::string>{};
  if (mapping.size() <= kTapeLabelSize) return std::unexpected(SegyReadError::file_too_short());
  // The blocks begin at byte 3600, or at 3728 behind a tape label. Two blocks without a label thus
  // need 3600 + 6400 = 10000 bytes.
  const std::uint64_t start = header_start(mapping) + kTextHeaderSize + kBinHeaderSize;
  // 64-bit: a count of 65535 blocks is 210 MB and never wraps.
  if (mapping.size() < start + std::uint64_t{kTextHeaderSize} * count)
    return std::unexpected(SegyReadError::segy_too_short());
  std::vector<std::string> out;
  // Reserved only once the mapping is known to hold that many blocks, so a false count in the
  // header fails above without a large allocation.
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i)
    out.push_back(decode_text_block(mapping.subspan(start + std::uint64_t{kTextHeaderSize} * i, kTextHeaderSize)));
  return out;
}

// Enumerations are written by name and the other fields as numbers or booleans. The keys and their
// order are what readers of the JSON see.
std::expected<std::string, SegyReadError> bin_header_to_json(const BinHeader& h) {
  return dump([&](nlohmann::ordered_json& j) {
    j["job_id"] = h.job_id;
    j["line_number"] = h.line_number;
    j["reel_number"] = h.reel_number;
    j["no_traces"] = h.no_traces;
    j["no_aux_traces"] = h.no_aux_traces;
    j["sample_interval"] = h.sample_interval;
    j["sample_interval_original"] = h.sample_interval_original;
    j["no_samples"] = h.no_samples;
    j["no_samples_original"] = h.no_samples_original;
    j["sample_format_code"] = sample_format_name(h.sample_format_code);
    j["ensemble_fold"] = h.ensemble_fold;
    j["sorting_code"] = name(h.sorting_code);
    j["vertical_sum"] = h.vertical_sum;
    j["sweep_frequency_start"] = h.sweep_frequency_start;
    j["sweep_frequency_end"] = h.sweep_frequency_end;
    j["sweep_length"] = h.sweep_length;
    j["sweep_type"] = name(h.sweep_type);
    j["sweep_channel_trace_no"] = h.sweep_channel_trace_no;
    j["sweep_taper_at_start"] = h.sweep_taper_at_start;
    j["sweep_taper_at_end"] = h.sweep_taper_at_end;
    j["taper_type"] = name(h.taper_type);
    j["correlated_traces"] = name(h.correlated_traces);
    j["binary_gain_recovered"] = name(h.binary_gain_recovered);
    j["amplitude_recovery_method"] = name(h.amplitude_recovery_method);
    j["measurement_system"] = measurement_system_name(h.measurement_system);
    j["impulse_signal_polarity"] = name(h.impulse_signal_polarity);
    j["vibratory_polarity_code"] = name(h.vibratory_polarity_code);
    // A braced pair of numbers becomes a JSON array, so revision 1.0 is written as [1,0].
    j["segy_revision_number"] = {h.segy_revision_number[0], h.segy_revision_number[1]};
    j["fixed_length_trace_flag"] = h.fixed_length_trace_flag == FixedLengthTraces::Yes ? "Yes" : "No";
    j["extended_header_count"] = h.extended_header_count;
    j["time_basis_code"] = name(h.time_basis_code);
    j["binary_flag_direction_is_le"] = h.binary_flag_direction_is_le;
  });
}

// The text fields are cut at their first zero byte by `field_text`, so raw label bytes reach the
// JSON as valid strings. The block size is already a number and is written as one.
std::expected<std::string, SegyReadError> tape_label_to_json(const TapeLabel& t) {
  return dump([&](nlohmann::ordered_json& j) {
    j["storage_unit_seq_no"] = field_text(t.storage_unit_seq_no);
    j["segy_revision_no"] = field_text(t.segy_revision_no);
    j["storage_unit_structure"] = field_text(t.storage_unit_structure);
    j["binding_number"] = field_text(t.binding_number);
    j["max_block_size"] = t.max_block_size;
    j["producing_organisation_code"] = field_text(t.producing_organisation_code);
    j["creation_date"] = field_text(t.creation_date);
    j["serial_number"] = field_text(t.serial_number);
    j["external_label"] = field_text(t.external_label);
    j["recording_entity"] = field_text(t.recording_entity);
    j["extra"] = field_text(t.extra);
  });
}

}  // namespace nubo::segy
