/*
 * Converts attribute keys to and from their text names, and prints keys, values and time stamps. A
 * key goes out through append_attribute_name and comes back through from_attribute_name, which
 * turns a name it does not know into a Custom key instead of failing. The fixed names are spelled
 * out both in the writers and in the kFixedNames table, so the two must change together. Time
 * stamps are seconds since 1970 plus nanoseconds that count forward, and become calendar fields
 * only when printed. merge_attribute_maps joins two lists, with the target's set values taking
 * precedence.
 */
#include "oxa/geometry/attributes.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "oxa/helper/floats.hpp"

namespace oxa::geometry {
namespace fak = feature_attribute_key;
namespace fav = feature_attribute_value;
namespace sak = segy_attribute_key;

namespace {

// Joins several lambdas into one callable for std::visit. The visits here have no catch-all
// lambda, so a new alternative that no lambda accepts stops the build instead of being skipped
// silently.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's arguments without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// The writers and from_attribute_name share these three prefixes, so a change here alters both
// directions at once.
constexpr std::string_view kExtendedHeaderPrefix = "m_extended_header_";
constexpr std::string_view kAdditionalDownload = "m_additional_download";
constexpr std::string_view kReplaceDownload = "m_replace_download";

// Every key with a fixed name, in the order of the enumerations.
struct FixedName {
  std::string_view name;
  // A plain function pointer, which a lambda without captures converts to. The key is built anew
  // at each call, so the table stores no keys.
  FeatureAttributeKey (*make)();
};
// The size must equal the number of entries. A spare one would have an empty name and a null make,
// and a lookup of the empty name would then call it.
const std::array<FixedName, 17> kFixedNames{{
    {"Color", [] { return FeatureAttributeKey{fak::Color{}}; }},
    {"m_coc", [] { return FeatureAttributeKey{fak::ConstrainedColor{}}; }},
    {"m_gid", [] { return FeatureAttributeKey{fak::Id{}}; }},
    {"oname", [] { return FeatureAttributeKey{fak::Oname{}}; }},
    {"m_captured_version", [] { return FeatureAttributeKey{fak::CapturedVersion{}}; }},
    {"m_subfeature_kind", [] { return FeatureAttributeKey{fak::SubfeatureKind{}}; }},
    {"m_subfeature_image_metadata", [] { return FeatureAttributeKey{fak::SubfeatureImageMetadata{}}; }},
    {"m_sample_interval", [] { return FeatureAttributeKey{sak::SampleInterval{}}; }},
    {"m_trace_max_length", [] { return FeatureAttributeKey{sak::MaxTraceLength{}}; }},
    {"m_text_header", [] { return FeatureAttributeKey{sak::TextHeader{}}; }},
    {"m_binary_header", [] { return FeatureAttributeKey{sak::BinaryHeader{}}; }},
    {"m_volume_label", [] { return FeatureAttributeKey{sak::VolumeLabel{}}; }},
    {"m_segy_settings", [] { return FeatureAttributeKey{sak::SegySettings{}}; }},
    {"shapestyle", [] { return FeatureAttributeKey{fak::ShapeStyle{}}; }},
    {"shapetype", [] { return FeatureAttributeKey{fak::ShapeType{}}; }},
    {"m_relative_surface_section_height", [] { return FeatureAttributeKey{fak::RelativeSurfaceSectionHeight{}}; }},
    {"m_do_not_use_web_pop_tiling_limit_for_testing_do_not_use",
     [] { return FeatureAttributeKey{fak::WebPopTilingLimit{}}; }},
}};

// The six fixed names must match their rows in kFixedNames, or a key written here would be read
// back as Custom.
void append_segy_name(std::string& out, const SegyAttributeKey& k) {
  std::visit(Overloaded{
                 [&](sak::SampleInterval) { out += "m_sample_interval"; },
                 [&](sak::MaxTraceLength) { out += "m_trace_max_length"; },
                 [&](sak::TextHeader) { out += "m_text_header"; },
                 [&](sak::BinaryHeader) { out += "m_binary_header"; },
                 [&](sak::VolumeLabel) { out += "m_volume_label"; },
                 [&](sak::SegySettings) { out += "m_segy_settings"; },
                 [&](sak::ExtraTextHeader e) {
                   // Number 3 gives "m_extended_header_3", the form from_attribute_name tries
                   // first.
                   out += kExtendedHeaderPrefix;
                   fmt::format_to(std::back_inserter(out), "{}", e.n);
                 },
             },
             k.value());
}

// One or more decimal digits, optionally after one "+", at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  // Only one sign is dropped: "+" alone fails the next check, and in "++5" the second sign fails
  // the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value never passes 655359 before the return and cannot wrap,
    // however long the text is. Leading zeros are accepted: "007" gives 7.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// For a name that begins with `prefix`: the bare prefix, or the prefix, "_" and a suffix.
FeatureAttributeKey download_key(std::string_view name, std::string_view prefix, bool replace) {
  // The caller must have tested the prefix already, so a mismatch is a programming error and not a
  // bad name.
  if (!name.starts_with(prefix)) {
    throw std::logic_error("We checked above that the string starts with the given prefix before calling this function");
  }
  // "m_additional_download" has no suffix, "m_additional_download_" has an empty one, and
  // "m_additional_download_x" has "x". Keeping no suffix apart from an empty one lets each name be
  // written back unchanged. "m_additional_downloads" has no "_" after the prefix and becomes
  // Custom with its whole name.
  const std::string_view rest = name.substr(prefix.size());
  if (rest.empty()) return fak::AdditionalDownload{replace, std::nullopt};
  if (rest.front() == '_') return fak::AdditionalDownload{replace, std::string(rest.substr(1))};
  return fak::Custom{std::string(name)};
}


// Calendar fields in UTC, down to the second. The nanoseconds stay in the UtcDateTime and are
// printed from there.
struct Civil {
  std::int32_t year;
  unsigned month;
  unsigned day;
  unsigned hour;
  unsigned minute;
  unsigned second;
};

Civil to_civil(const UtcDateTime& t) {
  // Floor division so that instants before 1970 land on the right day.
  std::int64_t days = t.seconds / kSecondsPerDay;
  std::int64_t secs = t.seconds % kSecondsPerDay;
  // Division truncates toward zero, so one second before 1970 first gives day 0 and -1 s. The
  // correction makes it day -1 and 86399 s, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  // std::chrono::year covers -32767 to 32767, so the instant must lie within those years.
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
               static_cast<unsigned>(secs % 60)};
}

// Writes just the year and `sep`; append_date_time adds the month and day.
void append_date(std::string& out, std::int32_t year, char sep) {
  // Years outside 0..9999 keep all their digits; a negative year gets a minus sign.
  if (year < 0) {
    // Widened to 64 bits before negating, since the smallest 32-bit year has no positive
    // counterpart in 32 bits. Year -44 gives "-0044" and the separator.
    fmt::format_to(std::back_inserter(out), "-{:04}{}", -static_cast<std::int64_t>(year), sep);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}{}", year, sep);
  }
}

// 3, 6 or 9 digits, the fewest that hold the nanoseconds exactly.
void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  // 250'000'000 gives ".250", 250'000 gives ".000250" and 250 gives ".000000250". The padding to
  // full width keeps the leading zeros that carry the magnitude. Zero has already returned without
  // even a point.
  if (nanos % 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
}

// `date_sep` stands between the date and the time of day; the parts of the date are always joined
// by "-". Display and debug output differ in this character and in the ending their callers add.
void append_date_time(std::string& out, const UtcDateTime& t, char date_sep) {
  const Civil c = to_civil(t);
  append_date(out, c.year, '-');
  fmt::format_to(std::back_inserter(out), "{:02}-{:02}{}{:02}:{:02}:{:02}", c.month, c.day, date_sep, c.hour, c.minute,
                 c.second);
  append_fraction(out, t.nanos);
}

}  // namespace

UtcDateTime UtcDateTime::from_unix_millis(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  // Rounds the seconds down so that the nanoseconds are never negative: -1 ms becomes second -1
  // with 999'000'000 ns.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  return UtcDateTime{seconds, static_cast<std::uint32_t>(rest * kNanosPerMilli)};
}

std::int64_t UtcDateTime::unix_millis() const {
  // The nanoseconds count forward from the second even before 1970, so dropping what is below a
  // millisecond rounds toward the past: second -1 with 999'999'999 ns gives -1.
  return seconds * 1000 + static_cast<std::int64_t>(nanos) / kNanosPerMilli;
}

UtcDateTime UtcDateTime::from_civil(std::int32_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                    unsigned second, std::uint32_t nanos) {
  // The month must be 1 to 12. A day past the end of its month runs on into the next, so 30
  // February 2021 gives 2 March.
  const std::chrono::sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  const std::int64_t days = date.time_since_epoch().count();
  // The time of day is simply added without a range check, so hour 24 gives midnight of the
  // following day. The nanoseconds are stored as passed.
  return UtcDateTime{days * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanos};
}

// The epoch prints as "1970-01-01 00:00:00 UTC".
void append_display(std::string& out, const UtcDateTime& t) {
  append_date_time(out, t, ' ');
  out += " UTC";
}

// The epoch prints as "1970-01-01T00:00:00Z".
void append_debug(std::string& out, const UtcDateTime& t) {
  append_date_time(out, t, 'T');
  out += 'Z';
}

// Appends to `out` without clearing it, so a caller can build a longer text in one buffer. A
// Custom key writes its name as it is, even if that equals a fixed name, and such a name is read
// back as the fixed key.
void FeatureAttributeKey::append_attribute_name(std::string& out) const {
  std::visit(Overloaded{
                 [&](fak::Color) { out += "Color"; },
                 [&](fak::ConstrainedColor) { out += "m_coc"; },
                 [&](fak::Id) { out += "m_gid"; },
                 [&](fak::Oname) { out += "oname"; },
                 [&](fak::CapturedVersion) { out += "m_captured_version"; },
                 [&](fak::SubfeatureKind) { out += "m_subfeature_kind"; },
                 [&](fak::SubfeatureImageMetadata) { out += "m_subfeature_image_metadata"; },
                 [&](const fak::Segy& s) { append_segy_name(out, s.key); },
                 [&](fak::ShapeStyle) { out += "shapestyle"; },
                 [&](fak::ShapeType) { out += "shapetype"; },
                 [&](const fak::AdditionalDownload& d) {
                   out += d.replace ? kReplaceDownload : kAdditionalDownload;
                   // Tests whether a suffix is present, not whether it has characters: an empty
                   // one still writes the "_" that tells it from none.
                   if (d.suffix) {
                     out += '_';
                     out += *d.suffix;
                   }
                 },
                 [&](fak::RelativeSurfaceSectionHeight) { out += "m_relative_surface_section_height"; },
                 [&](fak::WebPopTilingLimit) { out += "m_do_not_use_web_pop_tiling_limit_for_testing_do_not_use"; },
                 [&](const fak::Custom& c) { out += c.name; },
             },
             value_);
}

std::string FeatureAttributeKey::to_attribute_name() const {
  std::string out;
  append_attribute_name(out);
  return out;
}

// Tries the numbered header, then the exact names, then the two download prefixes, and falls back
// to Custom, so every name yields a key.
FeatureAttributeKey FeatureAttributeKey::from_attribute_name(std::string_view name) {
  if (name.starts_with(kExtendedHeaderPrefix)) {
    // A rest that is no number up to 65535, as in "m_extended_header_x" or
    // "m_extended_header_70000", falls through and ends as Custom with the full name.
    if (auto n = parse_u16(name.substr(kExtendedHeaderPrefix.size()))) {
      return FeatureAttributeKey{sak::ExtraTextHeader{*n}};
    }
  }
  for (const FixedName& fixed : kFixedNames) {
    if (fixed.name == name) return fixed.make();
  }
  if (name.starts_with(kAdditionalDownload)) return download_key(name, kAdditionalDownload, false);
  if (name.starts_with(kReplaceDownload)) return download_key(name, kReplaceDownload, true);
  return fak::Custom{std::string(name)};
}

// The plain form carries no type: the Bool true and the String "true" give the same text, and
// NotSet appends nothing. Use append_debug where they must be told apart.
void append_attribute_value(std::string& out, const FeatureAttributeValue& v) {
  std::visit(Overloaded{
                 [](fav::NotSet) {},
                 [&](fav::Integer i) { fmt::format_to(std::back_inserter(out), "{}", i.value); },
                 [&](fav::Float f) { helper::append_display_f64(out, f.value); },
                 [&](const fav::String& s) { out += s.value; },
                 [&](fav::Bool b) { out += b.value ? "true" : "false"; },
                 [&](const fav::Color& c) {
                   // Written as r/g/b/a with alpha last, whereas the debug form of a colour begins
                   // with alpha.
                   helper::append_display_f32(out, c.value.r);
                   out += '/';
                   helper::append_display_f32(out, c.value.g);
                   out += '/';
                   helper::append_display_f32(out, c.value.b);
                   out += '/';
                   helper::append_display_f32(out, c.value.a);
                 },
                 [&](const fav::TimeStamp& t) {
                   out += "timestamp: ";
                   append_display(out, t.value);
                   out += 's';
                 },
             },
             v.value());
}

std::string display_attribute_value(const FeatureAttributeValue& v) {
  std::string out;
  append_attribute_value(out, v);
  return out;
}

FeatureAttributeList copy_attribute_list(std::span<const FeatureAttribute> pairs) {
  return FeatureAttributeList(pairs.begin(), pairs.end());
}

// Values already set in `target` win; `source` fills in keys that are missing or not set. With
// target A not set, B = 1 and source A = 5, B = 2, C = 3 the result is A = 5, B = 1, C = 3. The
// target's order is kept and new keys follow in source order.
FeatureAttributeList merge_attribute_maps(FeatureAttributeList source, FeatureAttributeList target) {
  // Room for the case that no key is shared, so the loop never reallocates.
  target.reserve(target.size() + source.size());
  for (auto& [key, value] : source) {
    FeatureAttribute* found = nullptr;
    // The search also covers keys appended by earlier rounds, so a key repeated in `source` adds
    // no second pair. Its first value stays unless that one is not set.
    for (auto& pair : target) {
      if (pair.first == key) {
        found = &pair;
        break;
      }
    }
    if (found == nullptr) {
      target.emplace_back(std::move(key), std::move(value));
    } else if (found->second.is_not_set()) {
      found->second = std::move(value);
    }
  }
  return target;
}

// Prints the names of the alternatives, not the attribute names: "ExtraTextHeader(3)" here is
// "m_extended_header_3" in append_segy_name.
void append_debug(std::string& out, const SegyAttributeKey& k) {
  std::visit(Overloaded{
                 [&](sak::SampleInterval) { out += "SampleInterval"; },
                 [&](sak::MaxTraceLength) { out += "MaxTraceLength"; },
                 [&](sak::TextHeader) { out += "TextHeader"; },
                 [&](sak::BinaryHeader) { out += "BinaryHeader"; },
                 [&](sak::VolumeLabel) { out += "VolumeLabel"; },
                 [&](sak::SegySettings) { out += "SegySettings"; },
                 [&](sak::ExtraTextHeader e) { fmt::format_to(std::back_inserter(out), "ExtraTextHeader({})", e.n); },
             },
             k.value());
}

// Nested keys print inside their wrapper, as in "Segy(TextHeader)", through the overload for
// SegyAttributeKey.
void append_debug(std::string& out, const FeatureAttributeKey& k) {
  std::visit(Overloaded{
                 [&](fak::Color) { out += "Color"; },
                 [&](fak::ConstrainedColor) { out += "ConstrainedColor"; },
                 [&](fak::Id) { out += "Id"; },
                 [&](fak::Oname) { out += "Oname"; },
                 [&](fak::CapturedVersion) { out += "CapturedVersion"; },
                 [&](fak::SubfeatureKind) { out += "SubfeatureKind"; },
                 [&](fak::SubfeatureImageMetadata) { out += "SubfeatureImageMetadata"; },
                 [&](const fak::Segy& s) {
                   out += "Segy(";
                   append_debug(out, s.key);
                   out += ')';
                 },
                 [&](fak::ShapeStyle) { out += "ShapeStyle"; },
                 [&](fak::ShapeType) { out += "ShapeType"; },
                 [&](const fak::AdditionalDownload& d) {
                   out += d.replace ? "AdditionalDownload { replace: true, suffix: "
                                    : "AdditionalDownload { replace: false, suffix: ";
                   // Some and None keep an empty suffix distinct from a missing one.
                   if (d.suffix) {
                     out += "Some(";
                     append_debug_quoted(out, *d.suffix);
                     out += ')';
                   } else {
                     out += "None";
                   }
                   out += " }";
                 },
                 [&](fak::RelativeSurfaceSectionHeight) { out += "RelativeSurfaceSectionHeight"; },
                 [&](fak::WebPopTilingLimit) { out += "WebPopTilingLimit"; },
                 [&](const fak::Custom& c) {
                   out += "Custom(";
                   append_debug_quoted(out, c.name);
                   out += ')';
                 },
             },
             k.value());
}

// Each value but NotSet is wrapped in the name of its type, so Integer(1) cannot be mistaken for a
// string that holds "1".
void append_debug(std::string& out, const FeatureAttributeValue& v) {
  std::visit(Overloaded{
                 [&](fav::NotSet) { out += "NotSet"; },
                 [&](fav::Integer i) { fmt::format_to(std::back_inserter(out), "Integer({})", i.value); },
                 [&](fav::Float f) {
                   out += "Float(";
                   helper::append_debug_f64(out, f.value);
                   out += ')';
                 },
                 [&](const fav::String& s) {
                   out += "String(";
                   append_debug_quoted(out, s.value);
                   out += ')';
                 },
                 [&](fav::Bool b) { out += b.value ? "Bool(true)" : "Bool(false)"; },
                 [&](const fav::Color& c) {
                   out += "Color(";
                   append_debug(out, c.value);
                   out += ')';
                 },
                 [&](const fav::TimeStamp& t) {
                   out += "TimeStamp(";
                   append_debug(out, t.value);
                   out += ')';
                 },
             },
             v.value());
}

// An Id of 5 followed by an unset Oname gives "[(Id, Integer(5)), (Oname, NotSet)]", and an empty
// list gives "[]". Pairs appear in list order.
void append_debug(std::string& out, const FeatureAttributeList& list) {
  out += '[';
  bool first = true;
  for (const auto& [key, value] : list) {
    if (!first) out += ", ";
    first = false;
    out += '(';
    append_debug(out, key);
    out += ", ";
    append_debug(out, value);
    out += ')';
  }
  out += ']';
}

}  // namespace oxa::geometry
