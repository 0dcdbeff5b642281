// The test server seen through a gRPC C++ client: authentication and
// sessions, the store behind the fourteen methods, the misbehaviour switches
// and the call records.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "oxa/network/codec.hpp"
#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"
#include "oxa_services.grpc.pb.h"

namespace oxa::test_server {
namespace {

// Reads in binary so the PEM bytes reach gRPC unchanged. A file that cannot be opened gives an
// empty string rather than an error, so a wrong path shows only later, when the TLS connection
// fails.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the value of a Basic authorization header by hand, in standard base64: three input bytes
// become 24 bits, cut into four 6-bit indexes. "ab" gives n = 0x616200, indexes 24, 22 and 8, and
// so "YWI=". An empty input gives just "Basic ".
std::string basic(const std::string& user_colon_password) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const auto& s = user_colon_password;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    // The step through uint8_t matters where char is signed: a byte of 0x80 or more would
    // otherwise be widened as a negative number and set the bits above it.
    std::uint32_t n = std::uint32_t(std::uint8_t(s[i])) << 16;
    if (i + 1 < s.size()) n |= std::uint32_t(std::uint8_t(s[i + 1])) << 8;
    if (i + 2 < s.size()) n |= std::uint8_t(s[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    // A last group of one byte ends in "==", one of two bytes in "=". The same bounds tests kept
    // the missing bytes at zero in n above.
    out += i + 1 < s.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? alphabet[n & 63] : '=';
  }
  return "Basic " + out;
}

// Google Test builds a new fixture for each test, so each one starts with its own server, store,
// sessions, call records and activity list. Settings a test leaves switched on do not reach the
// next one.
class TestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = oxa::testing::make_test_pki(dir_.path());
    ServerOptions options;
    options.cert_chain = pki.server_cert;
    options.private_key = pki.server_key;
    // Handlers run on the server's threads while the test's thread reads the list, so both sides
    // take activity_mutex_. The callback holds `this`, which binds the server's life to that of
    // the fixture.
    options.on_activity = [this](const std::string& line) {
      std::lock_guard lock(activity_mutex_);
      activity_.push_back(line);
    };
    server_.emplace(options);
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = read_text(pki.ca_pem);
    // The server has to be running first, because the port is asked of it and not fixed here. The
    // host name is part of the TLS check: the server certificate must be valid for "localhost" and
    // signed by the test CA.
    channel_ = grpc::CreateChannel(fmt::format("localhost:{}", server_->port()), grpc::SslCredentials(tls));
  }

  // Metadata goes out when the call starts, so this must come before the stub is called. A
  // ClientContext serves one call only, which is why the tests make and authenticate a new one
  // each time.
  void authenticate(grpc::ClientContext& context, const std::string& auth = basic("oxa-user:oxa-password")) {
    context.AddMetadata("authorization", auth);
  }

  // Makes the first message of a geometry. The id is passed on as raw bytes and may be of a wrong
  // length, which the refusal tests use. The single property, "depth", has index 0, the index that
  // property batches refer to.
  proto::CreateFeatureItem header(const std::string& id, std::int64_t feature_class_id) {
    proto::CreateFeatureItem item;
    item.mutable_header()->set_id(id);
    item.mutable_header()->set_name("profile 7");
    item.mutable_header()->set_feature_type(proto::Profile);
    item.mutable_header()->set_feature_class_id(feature_class_id);
    item.mutable_header()->add_properties()->set_name("depth");
    return item;
  }

  // For a server that a test starts beside the fixture's own. It trusts the same CA file that
  // SetUp had written to dir_, so the server must use the certificate of that PKI.
  std::shared_ptr<grpc::Channel> channel_to(const TestServer& server) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = read_text(dir_.path() / "test-ca.pem");
    return grpc::CreateChannel(fmt::format("localhost:{}", server.port()), grpc::SslCredentials(tls));
  }

  // Returns a copy taken under the lock, so the caller can compare it while the server may still
  // be adding lines.
  std::vector<std::string> activity() {
    std::lock_guard lock(activity_mutex_);
    return activity_;
  }

  oxa::testing::TempDir dir_;
  std::mutex activity_mutex_;
  std::vector<std::string> activity_;
  // Declared after the directory, the mutex and the list, so it is destroyed before them: the
  // activity callback can run until the server is gone. The channel, declared last, goes first.
  std::optional<TestServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(TestServerTest, BasicAuthenticationHandsOutASessionThatLaterCallsUse) {
  auto users = OxaStableUserApi::NewStub(channel_);
  proto::NameRequest request;
  request.set_text("oxa-user");
  proto::User user;
  grpc::ClientContext first;
  authenticate(first);
  ASSERT_TRUE(users->GetUserByName(&first, request, &user).ok());
  EXPECT_EQ(user.id(), 1);
  // The session comes back in the initial metadata of the call that logged in with a password, not
  // in the reply message. The map may be read here because the call has finished.
  auto session = first.GetServerInitialMetadata().find("session_id");
  ASSERT_NE(session, first.GetServerInitialMetadata().end());
  // Metadata values are string_refs into memory owned by the context and need not end in a zero
  // byte, so the id is copied with its explicit length.
  std::string id(session->second.data(), session->second.size());

  grpc::ClientContext second;
  authenticate(second, "Session " + id);
  EXPECT_TRUE(users->GetUserByName(&second, request, &user).ok());
  // A call that brings a valid session is not given another one, so a client has to keep the id
  // from its first call.
  EXPECT_EQ(second.GetServerInitialMetadata().count("session_id"), 0u);

  // The id that worked a moment ago must now be refused with the message a client can recognise as
  // the sign to log in again.
  server_->expire_sessions();
  grpc::ClientContext third;
  authenticate(third, "Session " + id);
  auto status = users->GetUserByName(&third, request, &user);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "Invalid session");

  // The refused call is recorded too, hence three. Records stand in call order, and
  // session_id_sent is the id the server handed out, so it is looked for in the first record.
  auto calls = server_->calls_to("/OxaStableUserApi/GetUserByName");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].header("authorization"), basic("oxa-user:oxa-password"));
  EXPECT_EQ(calls[0].session_id_sent, id);
  EXPECT_EQ(calls[1].header("authorization"), "Session " + id);
  // Records hold the status as its plain gRPC number; 16 is UNAUTHENTICATED.
  EXPECT_EQ(calls[2].status_code, 16);
  ASSERT_EQ(calls[0].messages_as<proto::NameRequest>().size(), 1u);
  EXPECT_EQ(calls[0].messages_as<proto::NameRequest>()[0].text(), "oxa-user");
}

TEST_F(TestServerTest, RefusedAuthenticationAndForcedInvalidSessions) {
  auto network = OxaNetworkApi::NewStub(channel_);
  struct Case {
    // nullopt sends no authorization header at all, which the server tells apart from a header it
    // cannot use.
    std::optional<std::string> auth;
    std::string message;
  } cases[] = {
      {std::nullopt, "Missing authorization"},
      {basic("oxa-user:wrong"), "Invalid user or password"},
      {"Bearer x", "Unknown authorization scheme"},
  };
  for (const auto& c : cases) {
    grpc::ClientContext context;
    if (c.auth) authenticate(context, *c.auth);
    proto::GetVersionResponse reply;
    auto status = network->get_version(&context, proto::Void(), &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
  }

  // The count is used up by calls: with 2, the first two otherwise valid logins are refused and
  // the third gets through and reads the version set on the next line. No call is needed to switch
  // it off.
  server_->answer_invalid_session(2);
  server_->set_version("3.17.9");
  std::vector<std::string> outcomes;
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext context;
    authenticate(context);
    proto::GetVersionResponse reply;
    auto status = network->get_version(&context, proto::Void(), &reply);
    // Puts the version or the error text in one list, so a single comparison checks both the
    // outcomes and their order.
    outcomes.push_back(status.ok() ? reply.semver() : status.error_message());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"Invalid session", "Invalid session", "3.17.9"}));

  // Each refusal is told as it happens, for the program to print.
  EXPECT_EQ(activity(), (std::vector<std::string>{
                            "refused /OxaNetworkApi/get_version: status 16 Missing authorization",
                            "refused /OxaNetworkApi/get_version: status 16 Invalid user or password",
                            "refused /OxaNetworkApi/get_version: status 16 Unknown authorization scheme",
                            "refused /OxaNetworkApi/get_version: status 16 Invalid session",
                            "refused /OxaNetworkApi/get_version: status 16 Invalid session",
                        }));
}

TEST_F(TestServerTest, CompressionSettingAndMissingMethod) {
  auto stable = OxaStableNetworkApi::NewStub(channel_);
  // The numbers are compared as int, so 7 must come back as it was set, whether or not the enum
  // has a name for it. The empty setting makes the server answer as if it lacked the method.
  for (std::optional<int> setting : {std::optional<int>(0), std::optional<int>(1), std::optional<int>(7),
                                     std::optional<int>()}) {
    server_->set_compression(setting);
    grpc::ClientContext context;
    authenticate(context);
    proto::GetCompressionConfigResponse reply;
    auto status = stable->GetCompressionConfig(&context, proto::Void(), &reply);
    if (setting) {
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(int(reply.compression()), *setting);
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    }
  }
}

TEST_F(TestServerTest, CreateFeatureStoresTheGeometriesAndDescribesThem) {
  auto features = OxaFeatureApi::NewStub(channel_);
  grpc::ClientContext context;
  authenticate(context);
  proto::CreateFeatureResponse reply;
  // In a client stream the reply is filled in only when Finish returns, so `reply` must outlive
  // the writer and is not read before then.
  auto writer = features->create_feature2(&context, &reply);
  const std::string id(16, '\x01');
  const std::string part(16, '\x02');
  ASSERT_TRUE(writer->Write(header(id, 1)));
  auto child = header(part, 1);
  // Naming the first geometry as its collection makes this one a child. That is why the reply
  // lists one created child while the store holds one feature with two geometries.
  child.mutable_header()->set_belongstocollection(id);
  ASSERT_TRUE(writer->Write(child));
  proto::CreateFeatureItem vertices;
  vertices.mutable_vertices()->set_geometry_id(id);
  // The points are (1, 2, -1), (-2, -4, 2) and (5, 10, -5). The box thus starts at x = -2 and is 5
  // - (-2) = 7 long in x; in z it runs from -5 to 2, again 7. The negative x shows that the corner
  // is a true minimum.
  for (double x : {1.0, -2.0, 5.0}) {
    auto* p = vertices.mutable_vertices()->add_vertices();
    p->set_x(x);
    p->set_y(x * 2);
    p->set_z(-x);
  }
  ASSERT_TRUE(writer->Write(vertices));
  proto::CreateFeatureItem batch;
  batch.mutable_property_values()->set_property_index(0);
  batch.mutable_property_values()->set_geometry_id(id);
  batch.mutable_property_values()->mutable_typed_values()->set_count(3);
  // One bit per item, lowest first: 0x07 sets bits 0, 1 and 2. No values need to be sent, and the
  // store should hold three empty entries rather than none.
  batch.mutable_property_values()->mutable_typed_values()->set_missing("\x07");  // none of the three has a value
  ASSERT_TRUE(writer->Write(batch));
  // Each geometry needs its own end marker, the child included; a stream that leaves one open is
  // refused.
  for (const auto& g : {id, part}) {
    proto::CreateFeatureItem end;
    end.mutable_geometry_end()->set_geometry_id(g);
    ASSERT_TRUE(writer->Write(end));
  }
  // Tells the server that no more items follow. Without it the server would go on waiting for
  // items and Finish would not return.
  writer->WritesDone();
  ASSERT_TRUE(writer->Finish().ok());

  EXPECT_EQ(reply.description().name(), "profile 7");
  EXPECT_EQ(reply.description().additional_metadata().vertex_count(), 3u);
  EXPECT_EQ(reply.description().box().o().x(), -2.0);
  EXPECT_EQ(reply.description().box().u().x(), 7.0);
  EXPECT_EQ(reply.description().box().w().z(), 7.0);
  ASSERT_EQ(reply.created_children_size(), 1);
  auto stored = server_->store().features();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, reply.description().id());
  ASSERT_EQ(stored[0].geometries.size(), 2u);
  // Four messages named this geometry, header and end marker among them, but three count as items.
  // The child's two messages give one more, which makes the 4 items of the activity line below.
  EXPECT_EQ(stored[0].geometries[0].items.size(), 3u);
  EXPECT_EQ(stored[0].geometries[0].property_batch_count, 1u);
  EXPECT_EQ(stored[0].geometries[0].properties.at(0).int64s, std::vector<std::optional<std::int64_t>>(3));
  EXPECT_TRUE(stored[0].geometries[1].ended);
  EXPECT_EQ(activity(), std::vector<std::string>{fmt::format(
                            "created feature {} in class 1: \"profile 7\", 2 geometries, 4 items", stored[0].id)});

  // The class now counts the feature, and the feature names its class.
  auto classes = OxaStableFeatureClassApi::NewStub(channel_);
  grpc::ClientContext list_context;
  authenticate(list_context);
  auto reader = classes->GetFeatureClassDescriptions(&list_context, proto::Void());
  proto::SimpleFeatureClassDescriptionWithFeatureCount item;
  std::map<std::int64_t, std::int64_t> counts;
  while (reader->Read(&item)) counts[item.feature_class_description().id()] = item.feature_count();
  ASSERT_TRUE(reader->Finish().ok());
  // Only class 1 changed through this test. The 3 features of class 2 and the 0 of class 3 are
  // what the server reports from the start, so a change to its initial data has to be made here as
  // well.
  EXPECT_EQ(counts, (std::map<std::int64_t, std::int64_t>{{1, 1}, {2, 3}, {3, 0}}));

  auto internal = OxaFeatureClassApi::NewStub(channel_);
  grpc::ClientContext of_feature;
  authenticate(of_feature);
  proto::IdRequest feature_id;
  feature_id.set_id(std::int64_t(reply.description().id()));
  proto::FeatureClassDescription description;
  ASSERT_TRUE(internal->get_fc_description_of_feature(&of_feature, feature_id, &description).ok());
  EXPECT_EQ(description.name(), "Profiles");

  // Forgotten, the feature leaves the store and its class's count.
  server_->store().clear_features();
  EXPECT_TRUE(server_->store().features().empty());
  grpc::ClientContext after_context;
  authenticate(after_context);
  auto after = classes->GetFeatureClassDescriptions(&after_context, proto::Void());
  counts.clear();
  while (after->Read(&item)) counts[item.feature_class_description().id()] = item.feature_count();
  ASSERT_TRUE(after->Finish().ok());
  EXPECT_EQ(counts[1], 0);
}

// Each case breaks one rule of the stream: at least one geometry, ids of 16 bytes, a header before
// any data, exactly one end marker, nothing after it, and a known class. Both the code and the
// text are checked.
TEST_F(TestServerTest, MalformedFeatureStreamsAreRefused) {
  const std::string id(16, '\x01');
  proto::CreateFeatureItem end;
  end.mutable_geometry_end()->set_geometry_id(id);
  proto::CreateFeatureItem stray;
  stray.mutable_vertices()->set_geometry_id(std::string(16, '\x09'));
  struct Case {
    std::vector<proto::CreateFeatureItem> items;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {{}, grpc::StatusCode::INVALID_ARGUMENT, "No geometry in the stream"},
      {{header(id, 1)}, grpc::StatusCode::INVALID_ARGUMENT, "Geometry without end marker"},
      {{header(id, 1), stray, end}, grpc::StatusCode::INVALID_ARGUMENT, "Data for a geometry without header"},
      {{header(id, 1), end, end}, grpc::StatusCode::INVALID_ARGUMENT, "Data after the end of its geometry"},
      {{header(std::string(3, 'x'), 1)}, grpc::StatusCode::INVALID_ARGUMENT, "A geometry id has 16 bytes"},
      {{header(id, 99), end}, grpc::StatusCode::NOT_FOUND, "Feature class 99 not found"},
  };
  auto features = OxaFeatureApi::NewStub(channel_);
  for (const auto& c : cases) {
    grpc::ClientContext context;
    authenticate(context);
    proto::CreateFeatureResponse reply;
    auto writer = features->create_feature2(&context, &reply);
    // The results of Write are ignored on purpose: the server may refuse in the middle of a
    // stream, after which Write returns false. The reason is then to be had from Finish.
    for (const auto& item : c.items) writer->Write(item);
    writer->WritesDone();
    auto status = writer->Finish();
    EXPECT_EQ(status.error_code(), c.code) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
  }
  // A refused stream must leave nothing behind, not even the geometries that were well formed
  // before the error.
  EXPECT_TRUE(server_->store().features().empty());
}

TEST_F(TestServerTest, ServerStreamsFailAfterTheGivenItems) {
  auto srs = OxaStableSrsApi::NewStub(channel_);
  for (bool trailers_only : {true, false}) {
    // The store lists two reference systems, so 0 fails before the first item, 1 between the two
    // and 2 after the last. The client must get the items before the failure, then the status,
    // with either form of trailers.
    for (std::size_t after : {std::size_t(0), std::size_t(1), std::size_t(2)}) {
      server_->fail_streams(StreamFailure{after, 5, "gone", trailers_only});
      grpc::ClientContext context;
      authenticate(context);
      auto reader = srs->ListSrs(&context, proto::Void());
      proto::SrsDefinition item;
      std::size_t read = 0;
      while (reader->Read(&item)) ++read;
      auto status = reader->Finish();
      EXPECT_EQ(read, after);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(status.error_message(), "gone");
    }
  }
  // Taking the failure away must bring back the full list and an OK status on the same server.
  server_->fail_streams(std::nullopt);
  grpc::ClientContext context;
  authenticate(context);
  auto reader = srs->ListSrs(&context, proto::Void());
  proto::SrsDefinition item;
  std::vector<std::string> names;
  while (reader->Read(&item)) names.push_back(item.name());
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(names, (std::vector<std::string>{"WGS 84", "ETRS89 / UTM zone 32N"}));
}

TEST_F(TestServerTest, ScriptedRepliesReplaceTheStoreUntilCleared) {
  auto users = OxaStableUserApi::NewStub(channel_);
  // Makes a new context per lookup and returns the status, so that the same request can be
  // repeated under each script.
  auto lookup = [&](proto::User& out) {
    grpc::ClientContext context;
    authenticate(context);
    proto::NameRequest name;
    name.set_text("oxa-user");
    return users->GetUserByName(&context, name, &out);
  };
  // Id 40 differs from the stored user's id 1, so the reply can only have come from the script.
  proto::User scripted_user;
  scripted_user.set_id(40);
  scripted_user.set_right(static_cast<proto::AccessLevel>(3));
  ScriptedReply reply;
  reply.messages.push_back(std::make_shared<proto::User>(scripted_user));
  server_->script_replies("/OxaStableUserApi/GetUserByName", reply);
  proto::User user;
  ASSERT_TRUE(lookup(user).ok());
  EXPECT_EQ(user.id(), 40);
  EXPECT_EQ(int(user.right()), 3);

  // A message of another type than the reply's, and a scripted status.
  server_->script_replies("/OxaStableUserApi/GetUserByName", ScriptedReply{{std::make_shared<proto::Void>()}, 0, ""});
  auto status = lookup(user);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Scripted reply of another type");
  // With no message and a status other than 0 the call simply fails; 9 is FAILED_PRECONDITION.
  server_->script_replies("/OxaStableUserApi/GetUserByName", ScriptedReply{{}, 9, "not now"});
  status = lookup(user);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "not now");

  // A stream writes every scripted item, then the status.
  proto::SrsDefinition srs;
  srs.set_name("only");
  // Scripts are kept per method, so this one stands beside that of GetUserByName. Status 10 is
  // ABORTED and must arrive only after both items have been read.
  server_->script_replies("/OxaStableSrsApi/ListSrs",
                          ScriptedReply{{std::make_shared<proto::SrsDefinition>(srs),
                                         std::make_shared<proto::SrsDefinition>(srs)},
                                        10,
                                        "stop"});
  grpc::ClientContext context;
  authenticate(context);
  auto reader = OxaStableSrsApi::NewStub(channel_)->ListSrs(&context, proto::Void());
  std::size_t read = 0;
  proto::SrsDefinition item;
  while (reader->Read(&item)) ++read;
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::ABORTED);

  // An empty optional removes the script of this one method, and the lookup finds the stored user
  // with id 1 again.
  server_->script_replies("/OxaStableUserApi/GetUserByName", std::nullopt);
  ASSERT_TRUE(lookup(user).ok());
  EXPECT_EQ(user.id(), 1);
}

TEST_F(TestServerTest, CancelledUploadIsRecordedAsCancelled) {
  auto features = OxaFeatureApi::NewStub(channel_);
  grpc::ClientContext context;
  authenticate(context);
  proto::CreateFeatureResponse reply;
  auto writer = features->create_feature2(&context, &reply);
  // No end marker and no WritesDone follow, so the upload is still open when it is cancelled.
  ASSERT_TRUE(writer->Write(header(std::string(16, '\x01'), 1)));
  context.TryCancel();
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The client sees CANCELLED at once, perhaps before the server's handler has returned. Reading
  // the records without this wait would be a race.
  ASSERT_TRUE(server_->wait_for_calls(1));
  auto calls = server_->calls_to("/OxaFeatureApi/create_feature2");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].cancelled);
  EXPECT_TRUE(server_->store().features().empty());
}

TEST_F(TestServerTest, UnaryWritesReachTheStore) {
  grpc::ClientContext commit_context;
  authenticate(commit_context);
  proto::NameRequest message;
  message.set_text("import of survey A");
  proto::CommitDesc commit;
  ASSERT_TRUE(OxaStableCommitsApi::NewStub(channel_)->CreateCommit(&commit_context, message, &commit).ok());
  EXPECT_EQ(commit.commit_message(), "import of survey A");
  EXPECT_EQ(commit.user_id(), 1);

  auto attributes = OxaStableFeatureAttributeApi::NewStub(channel_);
  proto::AddFeatureAttributeRequest add;
  add.set_feature_class_id(1);
  add.mutable_attribute()->set_name("Author");
  add.mutable_attribute()->set_type(proto::Text);
  add.mutable_attribute()->set_sub_feature_kind("section");
  // The same request is sent twice: the first adds the attribute, the second must be refused as a
  // duplicate. The size of 1 checked below shows that the refusal added nothing.
  for (grpc::StatusCode expected : {grpc::StatusCode::OK, grpc::StatusCode::ALREADY_EXISTS}) {
    grpc::ClientContext context;
    authenticate(context);
    proto::FeatureAttributeDescription created;
    EXPECT_EQ(attributes->AddFeatureAttribute(&context, add, &created).error_code(), expected);
  }
  auto profiles = server_->store().feature_class(1);
  // Because the request names a sub-feature kind, the attribute is filed under that kind and not
  // among the attributes of the class itself.
  ASSERT_EQ(profiles->sub_feature_attribute_descriptions_size(), 1);
  EXPECT_EQ(profiles->sub_feature_attribute_descriptions(0).feature_attribute_descriptions(0).name(), "Author");

  auto lido = OxaStableLidoApi::NewStub(channel_);
  proto::LinkAdjacencyRequest link;
  link.set_parent_id(2);
  link.set_ref_id(1000);
  link.set_target_type(proto::TargetType_Geometry);
  // Parent 2 exists and 77 does not, so just the first call may succeed.
  for (std::int64_t parent : {2, 77}) {
    link.set_parent_id(parent);
    grpc::ClientContext context;
    authenticate(context);
    proto::NodeLink created;
    EXPECT_EQ(lido->CreateLinkAdjacency(&context, link, &created).ok(), parent == 2);
  }
  // One link was made here, so the other two are there from the start; the refused call added
  // none. The commits, by contrast, start out empty.
  EXPECT_EQ(server_->store().links().size(), 3u);
  EXPECT_EQ(server_->store().commits().size(), 1u);
}

TEST_F(TestServerTest, UploadSinkCountsItemsWithoutDecodingThem) {
  // Copying the running server's options carries over the certificate and key, which channel_to
  // relies on, and also the activity callback into this fixture.
  ServerOptions options = server_->options();
  options.upload_sink = true;
  TestServer sink(options);
  auto features = OxaFeatureApi::NewStub(channel_to(sink));
  for (bool authenticated : {true, false}) {
    grpc::ClientContext context;
    if (authenticated) authenticate(context);
    proto::CreateFeatureResponse reply;
    auto writer = features->create_feature2(&context, &reply);
    auto item = header(std::string(16, '\x01'), 1);
    // The same header three times with no end marker would be refused by the normal upload. Its
    // success here shows that the sink does not look at the content.
    for (int i = 0; i < 3; ++i) writer->Write(item);
    writer->WritesDone();
    auto status = writer->Finish();
    EXPECT_EQ(status.ok(), authenticated) << status.error_message();
    if (authenticated) {
      EXPECT_EQ(reply.description().name(), "sink");
      // The client refuses a description without its box's corner and edges.
      const auto& box = reply.description().box();
      EXPECT_TRUE(box.has_o() && box.has_u() && box.has_v() && box.has_w());
    }
  }
  ASSERT_TRUE(sink.wait_for_calls(2));
  auto calls = sink.calls();
  EXPECT_EQ(calls[0].message_count, 3u);
  // The bytes counted are those of the serialized messages alone, without the five-byte prefix
  // that gRPC puts before each one.
  EXPECT_EQ(calls[0].message_bytes, 3 * header(std::string(16, '\x01'), 1).ByteSizeLong());
  EXPECT_TRUE(calls[0].messages.empty());
  // The sink skips decoding but not authentication: the second call, sent without a header, is
  // refused with 16.
  EXPECT_EQ(calls[1].status_code, 16);
  EXPECT_TRUE(sink.store().features().empty());
}

}  // namespace
}  // namespace oxa::test_server
