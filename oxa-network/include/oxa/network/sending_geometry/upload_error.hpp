#pragma once
// The errors of the upload side, each with its fixed text.
#include <string>

#include "oxa/helper/report.hpp"

namespace oxa::network::sending_geometry {

class UploadError {
 public:
  enum class Kind {
    ChannelShouldBeOpen,         // a Header could not be queued
    ReceiverGone,                // a push that completed a chunk or batch could not queue it
    FailedToSendToChannel,       // a last batch or a GeometryEnd could not be queued
    FailedToSendToBuffer,        // a last split-face batch could not be queued
    CouldNotPassCallHandle,      // the import no longer waits for the call
    UploadCanceled,              // no call was opened, and none can be any more
    FeatureDescriptionMissing,   // the reply lacks the created feature
    SGridAlignmentMismatch,      // a property of the other alignment than the s-grid's
    WrongFlagSize,               // a node-flag record of a size other than 4
    UnknownSplitFace,            // a split-face name that was not declared
    AlreadyStarted,              // a second start through the same sink
    RandomSourceFailed,          // the system's random source failed
    NoGeometry,                  // the reader gave nothing that the feature could be made of
  };

  static UploadError of(Kind kind) { return UploadError(kind, {}); }
  static UploadError unknown_split_face(std::string name) { return UploadError(Kind::UnknownSplitFace, std::move(name)); }
  static UploadError random_source_failed(std::string system_error) {
    return UploadError(Kind::RandomSourceFailed, std::move(system_error));
  }

  Kind kind() const { return kind_; }
  // The split-face name or the system's error text.
  const std::string& detail() const { return detail_; }

 private:
  UploadError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

std::string display(const UploadError& error);

// A report whose cause is the error of that kind.
helper::Report upload_error(UploadError::Kind kind);

}  // namespace oxa::network::sending_geometry
