// The service definitions: fourteen methods with their paths, call kinds and
// message types, as the transport and the test server will read them.
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "oxa/network/services.hpp"

namespace {

namespace pb = google::protobuf;

// One row of what the descriptors must say. The two flags together give the call kind: neither set
// is a unary call, the client flag alone a stream of requests, the server flag alone a stream of
// replies; no row sets both.
struct Method {
  const char* path;
  bool client_streaming;
  bool server_streaming;
  const char* request;
  const char* reply;
};

// Rows are looked up by path, so their order is free but each path must stay unique. The message
// names are bare because the test compares them with name(), which leaves out any package.
const Method kMethods[] = {
    {"/OxaNetworkApi/get_version", false, false, "Void", "GetVersionResponse"},
    {"/OxaStableNetworkApi/GetCompressionConfig", false, false, "Void", "GetCompressionConfigResponse"},
    {"/OxaFeatureApi/create_feature2", true, false, "CreateFeatureItem", "CreateFeatureResponse"},
    {"/OxaFeatureApi/stream_texture_upload", true, false, "TextureUploadItem", "Void"},
    {"/OxaFeatureClassApi/get_fc_description_of_feature", false, false, "IdRequest", "FeatureClassDescription"},
    {"/OxaStableFeatureClassApi/GetFeatureClassDescription", false, false, "IdRequest", "FeatureClassDescription"},
    {"/OxaStableFeatureClassApi/GetFeatureClassDescriptions", false, true, "Void",
     "SimpleFeatureClassDescriptionWithFeatureCount"},
    {"/OxaStableCommitsApi/CreateCommit", false, false, "NameRequest", "CommitDesc"},
    {"/OxaStableUserApi/GetUserByName", false, false, "NameRequest", "User"},
    {"/OxaStableFeatureAttributeApi/AddFeatureAttribute", false, false, "AddFeatureAttributeRequest",
     "FeatureAttributeDescription"},
    {"/OxaStableLidoApi/CreateLinkAdjacency", false, false, "LinkAdjacencyRequest", "NodeLink"},
    {"/OxaStableSrsApi/ListSrs", false, true, "Void", "SrsDefinition"},
    {"/OxaLido/ListAllElements", false, true, "Void", "LidoElement"},
    {"/OxaLido/ListAllElementLinks", false, true, "Void", "NodeLink"},
};

TEST(Services, FourteenMethodsWithTheirPathsAndKinds) {
  const pb::FileDescriptor* file = &oxa::network::services_file();
  // The expected paths carry no package part, as in /OxaLido/ListAllElements, which fits an empty
  // package.
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->service_count(), 11);

  std::set<std::string> seen;
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor& service = *file->service(s);
    for (int m = 0; m < service.method_count(); ++m) {
      const pb::MethodDescriptor& method = *service.method(m);
      const std::string path = oxa::network::method_path(method);
      seen.insert(path);
      const Method* expected = nullptr;
      for (const auto& e : kMethods)
        if (path == e.path) expected = &e;
      // ASSERT rather than EXPECT, as it leaves the test before the checks below dereference a
      // null pointer.
      ASSERT_NE(expected, nullptr) << "unexpected method " << path;
      EXPECT_EQ(method.client_streaming(), expected->client_streaming) << path;
      EXPECT_EQ(method.server_streaming(), expected->server_streaming) << path;
      EXPECT_EQ(method.input_type()->name(), expected->request) << path;
      EXPECT_EQ(method.output_type()->name(), expected->reply) << path;
    }
  }
  // The loop catches a method the table lacks; this catches a row no method matched. Each path in
  // the set has found its row by now, so 14 distinct paths mean that all 14 rows were hit.
  EXPECT_EQ(seen.size(), std::size(kMethods));
}

}  // namespace
