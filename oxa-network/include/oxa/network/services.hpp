#pragma once
// The descriptors of the server's services (no package: method paths are
// "/<Service>/<method>"), for the transport and the tests.
#include <string>

#include <google/protobuf/descriptor.h>

namespace oxa::network {

const google::protobuf::FileDescriptor& services_file();

// "/" + service + "/" + method, as it goes into the request's path.
std::string method_path(const google::protobuf::MethodDescriptor& method);

}  // namespace oxa::network
