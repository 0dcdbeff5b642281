/*
 * Turns upload errors into readable text and wraps them as reports for the result types used by
 * the senders.
 */
#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::network::sending_geometry {

std::string display(const UploadError& error) {
  using K = UploadError::Kind;
  switch (error.kind()) {
    case K::ChannelShouldBeOpen: return "Channel should be open";
    case K::ReceiverGone: return "send failed because receiver is gone";
    case K::FailedToSendToChannel: return "Failed to send to channel";
    case K::FailedToSendToBuffer: return "Failed to send to buffer";
    case K::CouldNotPassCallHandle: return "Could send to channel";
    case K::UploadCanceled: return "Upload canceled";
    case K::FeatureDescriptionMissing: return "Feature description is missing";
    case K::SGridAlignmentMismatch: return "Expected SGrid property alignment does not match property alignments.";
    case K::WrongFlagSize: return "Wrong size of flag data";
    // The detail names the value that had no match; most other texts are fixed.
    case K::UnknownSplitFace: return "Unknown SplitFace (" + error.detail() + ") added to sending geometry.";
    case K::AlreadyStarted: return "The geometry upload of this sink has already been started";
    case K::RandomSourceFailed: return "Failed to draw a random id: " + error.detail();
    case K::NoGeometry: return "The file holds no geometry: no feature was created";
  }
  // Reached when the kind matches no case above. The switch has no default, so a new kind needs
  // its own text there.
  return "Unknown upload error";
}

// Builds the error from the kind alone. Kinds whose text uses detail() need a constructor that
// takes it, as new_uuid_v4 does with random_source_failed.
helper::Report upload_error(UploadError::Kind kind) { return helper::Report::from(UploadError::of(kind)); }

}  // namespace oxa::network::sending_geometry
