#pragma once
// Everything in front of the first trace: the optional 128-byte tape label, the
// 3200-byte textual header, the 400-byte binary header and the extended
// textual headers. Byte numbers in comments are 1-based file positions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "nubo/segy/error.hpp"
#include "nubo/segy/settings.hpp"

namespace nubo::segy {

inline constexpr std::size_t kTapeLabelSize = 128;
inline constexpr std::size_t kTextHeaderSize = 3200;
inline constexpr std::size_t kBinHeaderSize = 400;
inline constexpr std::size_t kTraceHeaderSize = 240;

enum class TraceSortingCode : std::int8_t {
  Other = -1,
  Unknown = 0,
  AsRec = 1,
  CDPEnsemble = 2,
  SingleFoldContinuous = 3,
  HorizontalStack = 4,
  CommonSourcePoint = 5,
  CommonReceiverPoint = 6,
  CommonOffsetPoint = 7,
  CommonMidPoint = 8,
  CommonConversionPoint = 9,
  Invalid = 10,
};
enum class SweepType : std::uint8_t { Unspecified, Linear, Parabolic, Exponential, Other, Invalid };
enum class TaperType : std::uint8_t { Unspecified, Linear, Cosine2, Other, Invalid };
// Which of codes 1 and 2 means yes differs by field; the decoded flag is kept.
enum class YesNoFlag : std::uint8_t { Unspecified, No, Yes, Invalid };
enum class AmplitudeRecoveryMethod : std::uint8_t { Unspecified, None, SphericalDivergence, Agc, Other, Invalid };
enum class ImpulseSignalPolarity : std::uint8_t { Unspecified, IncreasePressureMinus, IncreasePressurePlus, Invalid };
// Named by the start of the phase-angle range in degrees.
enum class VibratoryPolarityCode : std::uint8_t {
  Unspecified, From338, From23, From68, From113, From158, From203, From248, From293, Invalid
};
enum class TimeBasisCode : std::uint8_t { Unspecified, Local, GreenwichGMT, Other, CoordinatedUTC, GlobalGPS, Invalid };
enum class FixedLengthTraces : std::uint8_t { No = 0, Yes = 1 };

// The storage-unit label. Text fields are the file's raw bytes.
struct TapeLabel {
  std::array<std::uint8_t, 4> storage_unit_seq_no{};        // 1-4
  std::array<std::uint8_t, 5> segy_revision_no{};           // 5-9
  std::array<std::uint8_t, 6> storage_unit_structure{};     // 10-15
  std::array<std::uint8_t, 4> binding_number{};             // 16-19
  std::uint32_t max_block_size{};                           // 20-29, decimal text
  std::array<std::uint8_t, 10> producing_organisation_code{};  // 30-39
  std::array<std::uint8_t, 11> creation_date{};             // 40-50
  std::array<std::uint8_t, 12> serial_number{};             // 51-62
  std::array<std::uint8_t, 12> external_label{};            // 69-80
  std::array<std::uint8_t, 24> recording_entity{};          // 81-104
  std::array<std::uint8_t, 14> extra{};                     // 105-118
  friend bool operator==(const TapeLabel&, const TapeLabel&) = default;
};

// The binary file header, bytes 3201-3600 of a file without tape label.
struct BinHeader {
  std::uint32_t job_id{};
  std::uint32_t line_number{};
  std::uint32_t reel_number{};
  std::uint16_t no_traces{};  // data traces per ensemble
  std::uint16_t no_aux_traces{};
  std::uint16_t sample_interval{};
  std::uint16_t sample_interval_original{};
  std::uint16_t no_samples{};
  std::uint16_t no_samples_original{};
  SampleFormatCode sample_format_code{SampleFormatCode::IbmFloat32};
  std::uint16_t ensemble_fold{};
  TraceSortingCode sorting_code{TraceSortingCode::Unknown};
  std::uint16_t vertical_sum{};
  std::uint16_t sweep_frequency_start{};
  std::uint16_t sweep_frequency_end{};
  std::uint16_t sweep_length{};
  SweepType sweep_type{SweepType::Unspecified};
  std::uint16_t sweep_channel_trace_no{};
  std::uint16_t sweep_taper_at_start{};
  std::uint16_t sweep_taper_at_end{};
  TaperType taper_type{TaperType::Unspecified};
  YesNoFlag correlated_traces{YesNoFlag::Unspecified};
  YesNoFlag binary_gain_recovered{YesNoFlag::Unspecified};
  AmplitudeRecoveryMethod amplitude_recovery_method{AmplitudeRecoveryMethod::Unspecified};
  MeasurementSystem measurement_system{MeasurementSystem::Unspecified};
  ImpulseSignalPolarity impulse_signal_polarity{ImpulseSignalPolarity::Unspecified};
  VibratoryPolarityCode vibratory_polarity_code{VibratoryPolarityCode::Unspecified};
  std::array<std::uint8_t, 2> segy_revision_number{};  // major, minor
  FixedLengthTraces fixed_length_trace_flag{FixedLengthTraces::No};
  std::uint32_t extended_header_count{};
  TimeBasisCode time_basis_code{TimeBasisCode::Unspecified};
  bool binary_flag_direction_is_le{false};
  friend bool operator==(const BinHeader&, const BinHeader&) = default;
};

// The table the textual headers of EBCDIC files are translated with.
extern const std::array<std::uint8_t, 256> EBCDIC_TO_ASCII;

// A file has a tape label when its first byte is not a C (0x43 ASCII, 0xC3
// EBCDIC) and the byte at offset 128 is one. Only files longer than 128 bytes.
bool has_tape_label(std::span<const std::byte> mapping);
// Offset of the textual header: 0, or 128 behind a tape label.
std::size_t header_start(std::span<const std::byte> mapping);

// Whether a 3200-byte block is taken as EBCDIC. Printable ASCII with line
// breaks or NUL padding stays ASCII; otherwise the first byte decides when it
// is a C in either encoding, and any other byte outside printable ASCII means EBCDIC.
bool text_block_is_ebcdic(std::span<const std::byte> block);
// The block as text: translated when EBCDIC, cut at the first NUL, invalid
// UTF-8 replaced by U+FFFD.
std::string decode_text_block(std::span<const std::byte> block);

// The textual header: the block at offset 0, or 128 behind a tape label.
std::expected<std::string, SegyReadError> read_text_header(std::span<const std::byte> mapping);
// The first 128 bytes as a tape label.
std::expected<TapeLabel, SegyReadError> parse_tape_label(std::span<const std::byte> label);
// The 400 binary-header bytes. Reads `override_to_le`, `override_trace_format`
// and `override_coordinate_units` of the settings.
std::expected<BinHeader, SegyReadError> parse_bin_header(std::span<const std::byte> bytes,
                                                         const SegySettings& settings);
// `count` extended textual headers behind the binary header, in file order.
std::expected<std::vector<std::string>, SegyReadError> read_extended_headers(std::span<const std::byte> mapping,
                                                                             std::uint32_t count);

// Compact JSON objects, keys in field order, enumerations by variant name.
std::expected<std::string, SegyReadError> bin_header_to_json(const BinHeader& header);
std::expected<std::string, SegyReadError> tape_label_to_json(const TapeLabel& label);

}  // namespace nubo::segy
