#include "oxa/network/services.hpp"

#include <stdexcept>

#include "oxa_services.pb.h"

namespace oxa::network {

const google::protobuf::FileDescriptor& services_file() {
  // Taking the table's address keeps the generated object (and its
  // registration in the descriptor pool) in the link.
  const void* volatile keep = &descriptor_table_oxa_5fservices_2eproto;
  (void)keep;
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("oxa_services.proto");
  if (file == nullptr) throw std::logic_error("oxa_services.proto is linked into the descriptor pool");
  return *file;
}

std::string method_path(const google::protobuf::MethodDescriptor& method) {
  return "/" + method.service()->full_name() + "/" + method.name();
}

}  // namespace oxa::network
