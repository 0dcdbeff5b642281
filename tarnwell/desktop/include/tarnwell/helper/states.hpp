#pragma once
// The six application states that commands share, and the records they hold.
//
// Each state is one value behind its own mutex. A command that holds several
// at once takes them in one fixed order (AppState, FolderState, UserDataState,
// UserMaskState, FileDataState, AttributeState), so no two commands can wait
// on each other; taking them in any other order is a programming error and
// throws std::logic_error before the lock is taken.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/api/feature_class_api/types.hpp"
#include "oxa/network/messages.hpp"
#include "tarnwell/helper/header_entry.hpp"
#include "tarnwell/login/credentials.hpp"

namespace tarnwell {

enum class LockRank : std::uint8_t { App = 0, Folder = 1, UserData = 2, UserMask = 3, FileData = 4, Attribute = 5 };

namespace detail {
// Checks the order against the ranks this thread holds and records the rank.
void acquire_rank(LockRank rank);
void release_rank(LockRank rank);
}  // namespace detail

template <class T, LockRank Rank>
class GuardedState {
 public:
  class Lock {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      lock_.unlock();
      detail::release_rank(Rank);
    }

   private:
    friend class GuardedState;
    Lock(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  GuardedState() = default;
  explicit GuardedState(T initial) : value_(std::move(initial)) {}
  GuardedState(const GuardedState&) = delete;
  GuardedState& operator=(const GuardedState&) = delete;

  [[nodiscard]] Lock lock() {
    detail::acquire_rank(Rank);
    try {
      return Lock(mutex_, value_);
    } catch (...) {
      detail::release_rank(Rank);
      throw;
    }
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// --- records ---------------------------------------------------------------

// The server data of the main view.
struct UserData {
  // Profile feature classes in the server's order; the page's `fc_names`.
  std::vector<oxa::api::FeatureClassSummary> feature_classes;
  // Every SRS the server listed, in its order; the page's `srs_names`.
  std::vector<oxa::network::proto::SrsDefinition> srs_definitions;
  // Lido node ids aligned with the page's `lido_names`.
  std::vector<std::int64_t> lido_ids;
  // The class chosen in the page; none until `get_fc_description`.
  std::optional<oxa::api::FeatureClass> fc_description;
  std::int32_t user_id = 0;
};

// One sub-feature kind's (prefix, suffix) around the profile name.
struct FileNameMask {
  std::string prefix;
  std::string suffix;
  bool empty() const { return prefix.empty() && suffix.empty(); }
  friend bool operator==(const FileNameMask&, const FileNameMask&) = default;
};

// One matched file of one sub-feature kind.
struct SubfeatureFile {
  std::filesystem::path path;
  std::vector<FileHeaderEntry> headers;
  std::vector<std::string> profile_names;
  friend bool operator==(const SubfeatureFile&, const SubfeatureFile&) = default;
};

struct KindFiles {
  std::string kind;
  std::vector<SubfeatureFile> files;
  friend bool operator==(const KindFiles&, const KindFiles&) = default;
};

// A profile name found by the scan with the exaggeration read from the same
// header entry; the two are never paired by position across lists.
struct FoundProfile {
  std::string name;
  // Set only when an exaggeration attribute was given and this profile's
  // entry carries it.
  std::optional<double> exaggeration;
  friend bool operator==(const FoundProfile&, const FoundProfile&) = default;
};

// The page's kinds of attribute values, written and read by name.
enum class AttributeType : std::uint8_t {
  Int = 0,
  Float = 1,
  Bool = 2,
  String = 3,
  Color = 4,
  Constrained = 5,
  TimeStamp = 6,
  Unknown = 7,
};
std::string_view attribute_type_name(AttributeType type);
std::optional<AttributeType> attribute_type_from_name(std::string_view name);
// The server's data type at the same position.
oxa::api::AttributeDataType attribute_data_type(AttributeType type);

struct MatchedAttribute {
  std::int64_t id = 0;
  std::optional<std::string> subkind;
  friend bool operator==(const MatchedAttribute&, const MatchedAttribute&) = default;
};

struct ProfileAttribute {
  std::uint64_t number_of_appearances = 0;
  std::optional<MatchedAttribute> matched_attribute;
  AttributeType attribute_type = AttributeType::Unknown;
  friend bool operator==(const ProfileAttribute&, const ProfileAttribute&) = default;
};

// --- state contents --------------------------------------------------------

struct AppStateData {
  std::optional<Credentials> login_credentials;
};

struct UserDataStateData {
  std::optional<UserData> user_data;
};

struct FileDataStateData {
  // One entry per sub-feature kind of the chosen class; the first is the
  // position-line kind.
  std::vector<KindFiles> kind_files;
  // In scan order, duplicates kept.
  std::vector<FoundProfile> found_profiles;
  // Whether the last scan read an exaggeration attribute.
  bool exaggeration_from_attribute = false;

  std::vector<std::string> found_profile_names() const;
};

struct UserMaskStateData {
  std::vector<FileNameMask> masks;
  std::optional<std::string> name_attribute;
  std::optional<std::string> exaggeration_attribute;
};

struct FolderStateData {
  std::optional<std::filesystem::path> folder;
};

struct AttributeStateData {
  std::vector<std::map<std::string, ProfileAttribute>> attributes;
};

using AppState = GuardedState<AppStateData, LockRank::App>;
using FolderState = GuardedState<FolderStateData, LockRank::Folder>;
using UserDataState = GuardedState<UserDataStateData, LockRank::UserData>;
using UserMaskState = GuardedState<UserMaskStateData, LockRank::UserMask>;
using FileDataState = GuardedState<FileDataStateData, LockRank::FileData>;
using AttributeState = GuardedState<AttributeStateData, LockRank::Attribute>;

// The one instance of each state, as start-up registers them.
struct ApplicationStates {
  AppState app;
  UserDataState user_data;
  FileDataState file_data;
  UserMaskState user_mask;
  FolderState folder;
  AttributeState attribute;
};

// The combined reset when a feature class is chosen: one empty file list and
// one empty mask per sub-feature kind, no found profiles, and the description
// stored when the server data is still there. Takes the three locks in order.
void select_feature_class(UserDataState& user_data, UserMaskState& user_mask, FileDataState& file_data,
                          oxa::api::FeatureClass description);

}  // namespace tarnwell
