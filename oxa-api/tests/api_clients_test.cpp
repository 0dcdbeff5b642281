// The client bundles and the three kinds of call against the OXA test server
// over TLS, with what the server received checked at the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "oxa/api/common/attribute_mapping.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network_helper/channel.hpp"
#include "server_fixture.hpp"

namespace oxa::api::test {
namespace {

namespace tracing = helper::tracing;
using nh::StatusCode;

// Paths under which the server records calls. The tests pass them to calls_to and authorizations
// to pick out one method from the log-in traffic around it.
const std::string kCompression = "/OxaStableNetworkApi/GetCompressionConfig";
const std::string kVersion = "/OxaNetworkApi/get_version";
const std::string kUserByName = "/OxaStableUserApi/GetUserByName";
const std::string kCreateFeature = "/OxaFeatureApi/create_feature2";
// The authorization value of a request that logs in with user and password. Comparing against it
// tells such a request from one that reuses a session.
const std::string kBasic = nh::basic_auth_value(kUser, kPassword);

proto::NameRequest name(const std::string& text) {
  proto::NameRequest r;
  r.set_text(text);
  return r;
}

// A feature of one geometry: header, `batches` vertex batches of `per_batch`
// points, one property batch per vertex batch, end marker.
std::vector<proto::CreateFeatureItem> feature_items(std::size_t batches, std::size_t per_batch,
                                                    char id_byte = '\x5a') {
  // One id serves both the feature and its single geometry, so the later batches and the end
  // marker refer back to the header's value.
  const std::string id(16, id_byte);
  std::vector<proto::CreateFeatureItem> items;
  // The vector may reallocate at the next emplace_back, so each reference into it is finished with
  // before another item is added.
  auto& header = *items.emplace_back().mutable_header();
  header.set_id(id);
  header.set_name("section 4");
  header.set_feature_type(proto::Profile);
  header.set_feature_class_id(1);
  header.set_commit_id(1);
  auto* property = header.add_properties();
  property->set_name("depth");
  property->set_tpe(proto::PropertyDataType_Float64);
  // Adds two items per round, so the whole list has 2 * batches + 2 entries: 3 batches give 8
  // items, 4 give 10.
  for (std::size_t b = 0; b < batches; ++b) {
    auto& vertices = *items.emplace_back().mutable_vertices();
    vertices.set_geometry_id(id);
    for (std::size_t i = 0; i < per_batch; ++i) {
      auto* p = vertices.add_vertices();
      // x counts on across the batches, so its largest value is batches * per_batch - 1. The
      // upload test checks this against the bounding box: 3 batches of 4096 end at 12287.
      p->set_x(double(b * per_batch + i));
      p->set_y(0.5);
      p->set_z(-double(i));
    }
    auto& batch = *items.emplace_back().mutable_property_values();
    batch.set_property_index(0);
    batch.set_geometry_id(id);
    auto* values = batch.mutable_typed_values();
    values->set_count(per_batch);
    // One bit per value, rounded up to whole bytes: 100 values need 13 bytes, 4096 need 512.
    values->set_missing(std::string((per_batch + 7) / 8, '\0'));
    values->set_value_count(per_batch);
    // Eight bytes per Float64 value; the length has to agree with value_count.
    values->set_values(std::string(per_batch * 8, '\x01'));
    values->set_value_type(proto::ValueType_Float64);
  }
  items.emplace_back().mutable_geometry_end()->set_geometry_id(id);
  return items;
}

template <class M>
std::unique_ptr<RequestStream<M>> list(std::vector<M> items) {
  return std::make_unique<ListStream<M>>(std::move(items));
}

class ApiClientsTest : public ServerFixture {};

TEST_F(ApiClientsTest, LogInBuildsBothBundlesAndPassesTheVersionGate) {
  auto clients = connect(settings());
  // The streamed text is evaluated only when the assertion fails, so calling error() here does not
  // touch a successful result.
  ASSERT_TRUE(clients.has_value()) << clients.error().format();

  // Three requests: the compression query twice through the stable network
  // client (the second with the session the first handed out), then the
  // version through the internal bundle, which logs in on its own.
  auto calls = server_->calls();
  // Fatal on a mismatch, because the lines below index the three entries.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, kCompression);
  EXPECT_EQ(calls[1].path, kCompression);
  EXPECT_EQ(calls[2].path, kVersion);
  // Must hold before the optional is dereferenced to build the expected session header.
  ASSERT_TRUE(calls[0].session_id_sent);
  EXPECT_EQ(calls[0].header("authorization"), kBasic);
  EXPECT_EQ(calls[1].header("authorization"), "Session " + *calls[0].session_id_sent);
  EXPECT_EQ(calls[2].header("authorization"), kBasic);
  for (std::size_t i = 0; i < 3; ++i) {
    // Calls 0 and 1 come from the stable bundle and call 2 from the internal one, and each bundle
    // announces its own client name.
    EXPECT_EQ(calls[i].header("oxa-client"), i < 2 ? "oxa-stable-client" : "oxa-internal-client");
    EXPECT_EQ(calls[i].header("oxa-client-version"), "3.18.1");
    EXPECT_FALSE(calls[i].header("traceparent")) << "trace export is off";
  }

  // Each bundle keeps its own session.
  ASSERT_TRUE(clients->stable.user.GetUserByName(name(kUser)));
  // A streaming call whose items are collected, so that the internal bundle's next request is
  // finished before its header is looked up.
  ASSERT_TRUE(clients->internal.lido.ListAllElements()->collect());
  EXPECT_EQ(authorizations(kUserByName), std::vector<std::string>{"Session " + *calls[0].session_id_sent});
  EXPECT_EQ(authorizations("/OxaLido/ListAllElements"),
            std::vector<std::string>{"Session " + *calls[2].session_id_sent});
}

TEST_F(ApiClientsTest, LogInThroughLoopbackProxies) {
  oxa::testing::LoopbackProxy proxy(dir_.path() / "proxy.log", {});
  const std::string address = fmt::format("127.0.0.1:{}", proxy.port());
  // Both routes lead to the same listening port; the proxy logs which protocol form each
  // connection used.
  const nh::ProxyRoute routes[] = {
      nh::Tunnel{"http://" + address, std::nullopt},
      nh::SocksV5{"socks5h://" + address, std::nullopt},
  };
  for (const auto& route : routes) {
    // Clears the previous route's calls, so the count of three below belongs to this log-in alone.
    server_->clear_calls();
    auto s = settings();
    s.proxy = nh::Explicit{route};
    auto clients = connect(s);
    ASSERT_TRUE(clients.has_value()) << nh::describe_route(route) << ": " << clients.error().format();
    EXPECT_EQ(server_->calls().size(), 3u) << nh::describe_route(route);
    // A call after the log-in shows that the route also carries ordinary traffic, not just the
    // first requests.
    ASSERT_TRUE(clients->stable.user.GetUserByName(name(kUser))) << nh::describe_route(route);
  }
  // Both log-ins really went through the proxy, the SOCKS one with the name
  // resolved by the proxy.
  std::set<std::string> forms;
  for (const auto& record : oxa::testing::read_log(proxy.log_file())) {
    // Log records without a form are skipped, and the set folds repeated connections of one form
    // together, so the number of connections does not matter.
    if (record.contains("form")) forms.insert(record["form"].get<std::string>());
  }
  EXPECT_EQ(forms, (std::set<std::string>{"connect", "socks5-domain"}));
}

// A CA file that the server's certificate does not chain to is named, with
// the server, in the text the user is shown; no request reaches the server.
TEST_F(ApiClientsTest, CaFileTheServerDoesNotChainToIsNamed) {
  // Made in the fixture's temporary directory. The second set gets a subdirectory of its own
  // because it uses the name "test" again, which could otherwise collide with existing files.
  const auto other = oxa::testing::make_test_pki(dir_.path(), "other");
  std::filesystem::create_directory(dir_.path() / "renewed");
  // The same name as the server's CA, with a new key: a CA made again.
  const auto renewed = oxa::testing::make_test_pki(dir_.path() / "renewed", "test");
  struct Case {
    const char* name;
    std::filesystem::path file;
  } cases[] = {
      {"another server's CA", other.ca_pem},
      {"another server's CA in DER", other.ca_der},
      {"a CA made again under the same name", renewed.ca_pem},
      {"the server's own certificate", pki_.server_cert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    s.cert_path = c.file.string();
    auto clients = connect(s);
    ASSERT_FALSE(clients);
    // The wording is the same in all four cases and only the path changes. For the DER file this
    // also shows that it was loaded and compared, since a file that could not be read would not
    // lead to a failed chain.
    EXPECT_EQ(clients.error().message(),
              fmt::format("transport error: the server at localhost:{} presented a certificate that does not chain to "
                          "the CA file {} (certificate verify failed: unable to get local issuer certificate)",
                          server_->port(), c.file.string()))
        << clients.error().format();
    // The typed error has to survive inside the report, so callers can recognise a channel failure
    // without matching its text.
    EXPECT_TRUE(clients.error().is<nh::ChannelError>()) << clients.error().format();
  }
  EXPECT_TRUE(server_->calls().empty());
  // The right file still logs in.
  EXPECT_TRUE(connect(settings())) << "the server's own CA";
}

TEST_F(ApiClientsTest, VersionGateRefusesServersOutsideTheRequirement) {
  // The accepted versions keep major 3 and are at least 3.18.0. Build metadata after the plus sign
  // does not change the outcome: 3.18.1+build.7 passes and 3.17.0+hotfix fails. A pre-release is
  // refused even when its numbers are higher, as 3.19.0-rc.1 shows.
  struct Case {
    std::string semver;
    std::optional<std::string> error;  // nullopt: passes; "": the parser's own text
  } cases[] = {
      {"3.18.0", std::nullopt},
      {"3.25.1", std::nullopt},
      {"3.18.1+build.7", std::nullopt},
      {"3.17.9", "Oxa-Api requires feature level 3.18.0 but server only supports level 3.17.9"},
      {"4.0.0", "Oxa-Api requires feature level 3.18.0 but server only supports level 4.0.0"},
      {"3.19.0-rc.1", "Oxa-Api requires feature level 3.18.0 but server only supports level 3.19.0-rc.1"},
      {"3.17.0+hotfix", "Oxa-Api requires feature level 3.18.0 but server only supports level 3.17.0+hotfix"},
      {"", "empty string, expected a semver version"},
      {"v3.18.0", ""},
      {"3.18", ""},
  };
  for (const auto& c : cases) {
    // Set before connecting, because the version is queried during the log-in; each case therefore
    // needs a new connection.
    server_->set_version(c.semver);
    auto clients = connect(settings());
    if (!c.error) {
      EXPECT_TRUE(clients.has_value()) << c.semver << ": " << clients.error().format();
      continue;
    }
    ASSERT_FALSE(clients.has_value()) << c.semver;
    // For text that is no version at all, only the kind of failure is checked: there is a message,
    // and it is not the one about feature levels. So "3.18" must fail in parsing, not in the
    // comparison.
    if (c.error->empty()) {
      EXPECT_FALSE(clients.error().message().empty());
      EXPECT_EQ(clients.error().message().find("feature level"), std::string::npos);
    } else {
      EXPECT_EQ(clients.error().message(), *c.error) << c.semver;
    }
  }
}

TEST_F(ApiClientsTest, VersionQueryFailureFailsTheLogIn) {
  // Both attempts of the version query meet "Invalid session": the second
  // one's status is the log-in's failure.
  auto channel = this->channel();
  // Calls build_clients directly, which leaves the version check to be run by hand. The
  // compression queries are already done when the two refusals are armed below, so they cannot use
  // them up.
  auto clients = build_clients(channel, kUser, kPassword);
  server_->answer_invalid_session(2);
  auto checked = check_server_version(clients);
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().message().find("Invalid session"), std::string::npos) << checked.error().message();
  // One attempt and one resend; a third call would mean that the resend is itself repeated.
  EXPECT_EQ(server_->calls_to(kVersion).size(), 2u);
}

// One server answer to the compression query and what must follow from it. An empty setting stands
// for a server that lacks the method; warnings counts the messages about an unknown answer over
// both bundles.
struct CompressionCase {
  std::optional<int> setting;
  nh::Compression expected;
  int warnings;
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const CompressionCase& c, std::ostream* os) { if (c.setting) *os << "answer " << *c.setting; else *os << "unimplemented"; }


class CompressionTest : public ServerFixture, public ::testing::WithParamInterface<CompressionCase> {};

TEST_P(CompressionTest, AnswerIsAppliedToEveryClientButTheStableNetworkClient) {
  const auto& c = GetParam();
  // Has to be in place before the clients are built, since the query is made while building them.
  server_->set_compression(c.setting);
  auto channel = this->channel();
  // Opened before build_clients so that the events emitted during the build are captured.
  tracing::ScopedCapture capture;
  ApiClients clients = build_clients(channel, kUser, kPassword);

  const bool zstd = c.expected == nh::Compression::Zstd;
  // Pointers into the local bundles, six stable clients and four internal ones. The stable network
  // client is left out because it is checked separately below; the size of this list is also the
  // expected number of "Set compression" events.
  std::vector<const TypedClient*> compressed = {
      &clients.stable.feature_class, &clients.stable.lido,    &clients.stable.srs,
      &clients.stable.user,          &clients.stable.feature_attribute, &clients.stable.commits,
      &clients.internal.network,     &clients.internal.feature, &clients.internal.feature_class,
      &clients.internal.lido};
  for (const auto* client : compressed) {
    EXPECT_EQ(client->settings().send_compression, c.expected) << client->client().service_name();
    EXPECT_EQ(client->settings().accept_zstd, zstd) << client->client().service_name();
  }
  // This client asks the compression question itself and stays uncompressed whatever the answer
  // is.
  EXPECT_EQ(clients.stable.network.settings().send_compression, nh::Compression::None);
  EXPECT_FALSE(clients.stable.network.settings().accept_zstd);

  int set_events = 0;
  int stable_set_events = 0;
  int warnings = 0;
  int error_heads = 0;
  for (const auto& e : capture.events()) {
    if (e.message == "Set compression") {
      ++set_events;
      ASSERT_EQ(e.fields.size(), 1u);
      EXPECT_EQ(e.fields[0].name, "compression");
      // Compared as exact text, so a change in how the optional setting is printed fails here.
      EXPECT_EQ(e.fields[0].value, zstd ? "Some(Zstd)" : "None");
      EXPECT_EQ(e.level, tracing::Level::Debug);
      // The stable clients' events carry the stable module, the internal ones the common module.
      if (e.target == "oxa3_api::stable_api") ++stable_set_events;
      else EXPECT_EQ(e.target, "oxa3_api::common");
    }
    if (e.message == "got an error?") ++error_heads;
    if (e.message.starts_with("Unknown compression config: ")) {
      ++warnings;
      EXPECT_EQ(e.message, "Unknown compression config: " + std::to_string(*c.setting));
      EXPECT_EQ(e.target, "oxa3_api::stable_api");
      EXPECT_EQ(e.level, tracing::Level::Warn);
    }
  }
  // One event per client in the list above. With six from the stable module, the other four must
  // come from the common one.
  EXPECT_EQ(set_events, int(compressed.size()));
  EXPECT_EQ(stable_set_events, 6);
  // Each bundle makes its own query, so the unknown answer 7 is reported twice.
  EXPECT_EQ(warnings, c.warnings);

  auto queries = server_->calls_to(kCompression);
  // One query per bundle, both made through the stable network client.
  ASSERT_EQ(queries.size(), 2u);
  if (c.setting) {
    // The first query's session serves the second.
    ASSERT_TRUE(queries[0].session_id_sent);
    EXPECT_EQ(queries[1].header("authorization"), "Session " + *queries[0].session_id_sent);
    EXPECT_EQ(error_heads, 0);
  } else {
    // A server without the method answers trailers only and hands out no
    // session: both queries log in with user and password.
    EXPECT_EQ(queries[0].status_code, 12);
    // With no session handed out, the second query has nothing to reuse and sends the password
    // again.
    EXPECT_EQ(queries[1].header("authorization"), kBasic);
    EXPECT_EQ(error_heads, 2);
  }
}

TEST_F(ApiClientsTest, EachCompressionAnswerDecidesItsOwnBundle) {
  // The first answer sets the stable clients, the second the internal ones.
  for (const auto& [first, second] : {std::pair{0, 1}, std::pair{1, 0}}) {
    // The answers are used up in order, one per query, so {0, 1} must give compressed stable
    // clients and uncompressed internal ones. The second pair swaps them, which rules out one
    // bundle copying the other's setting.
    server_->set_compression_answers({first, second});
    ApiClients clients = build_clients(this->channel(), kUser, kPassword);
    auto expected = [](int answer) { return answer == 0 ? nh::Compression::Zstd : nh::Compression::None; };
    EXPECT_EQ(clients.stable.user.settings().send_compression, expected(first)) << first << "," << second;
    EXPECT_EQ(clients.stable.srs.settings().accept_zstd, first == 0);
    EXPECT_EQ(clients.internal.network.settings().send_compression, expected(second)) << first << "," << second;
    EXPECT_EQ(clients.internal.feature.settings().accept_zstd, second == 0);
    EXPECT_EQ(clients.stable.network.settings().send_compression, nh::Compression::None);
  }
}

// Covers both known answers, 0 for Zstd and 1 for none, then an unknown number that falls back to
// none with warnings, and a server without the method, which falls back to none without them.
INSTANTIATE_TEST_SUITE_P(Settings, CompressionTest,
                         ::testing::Values(CompressionCase{0, nh::Compression::Zstd, 0},
                                           CompressionCase{1, nh::Compression::None, 0},
                                           CompressionCase{7, nh::Compression::None, 2},
                                           CompressionCase{std::nullopt, nh::Compression::None, 0}),
                         [](const ::testing::TestParamInfo<CompressionCase>& case_info) {
                           // GoogleTest needs unique names made of letters, digits and
                           // underscores, so the empty setting gets a word instead of a number.
                           return case_info.param.setting ? "answer_" + std::to_string(*case_info.param.setting)
                                                     : std::string("unimplemented");
                         });

TEST_F(ApiClientsTest, UnaryCallsCarryTheirMessagesBothWays) {
  ApiClients clients = log_in();

  auto user = clients.stable.user.GetUserByName(name("reader"));
  ASSERT_TRUE(user) << nh::display(user.error());
  EXPECT_EQ(user->message.id(), 2);
  EXPECT_EQ(user->message.right(), proto::Read);
  // A unary reply brings the response metadata along with the message.
  EXPECT_NE(user->metadata.find("content-type"), nullptr);

  auto commit = clients.stable.commits.CreateCommit(name("import 12"));
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->message.commit_message(), "import 12");
  // commit_from_proto refuses a commit without this field, so the server has to fill it in.
  EXPECT_TRUE(commit->message.has_created_at());

  proto::AddFeatureAttributeRequest add;
  add.set_feature_class_id(2);
  add.mutable_attribute()->set_name("Formation");
  add.mutable_attribute()->set_type(proto::Text);
  add.mutable_attribute()->set_ordering(4);
  auto attribute = clients.stable.feature_attribute.AddFeatureAttribute(add);
  ASSERT_TRUE(attribute);
  EXPECT_EQ(attribute->message.name(), "Formation");
  EXPECT_EQ(attribute->message.ordering(), 4);

  proto::LinkAdjacencyRequest link;
  link.set_parent_id(2);
  link.set_ref_id(77);
  link.set_target_type(proto::TargetType_Geometry);
  link.set_sibling_rank(3);
  auto created = clients.stable.lido.CreateLinkAdjacency(link);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->message.ref_id(), 77);
  EXPECT_EQ(created->message.sibling_rank(), 3);

  proto::IdRequest id;
  id.set_id(2);
  auto description = clients.stable.feature_class.GetFeatureClassDescription(id);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->message.name(), "Surfaces");
  ASSERT_EQ(description->message.feature_attribute_descriptions_size(), 3);
  // Copies the repeated field into the argument through its iterator pair; the reply keeps its own
  // descriptions.
  auto mapping = collect_attribute_mapping(
      {description->message.feature_attribute_descriptions().begin(),
       description->message.feature_attribute_descriptions().end()});
  // The lookup key pairs an attribute key with an optional second part, which is empty for the
  // colour attribute; at() throws if the entry is absent.
  EXPECT_EQ(mapping.at({geometry::FeatureAttributeKey(geometry::feature_attribute_key::Color{}), std::nullopt}), 21);

  // What the server decoded is what was sent.
  auto links = server_->calls_to("/OxaStableLidoApi/CreateLinkAdjacency");
  ASSERT_EQ(links.size(), 1u);
  auto received = links[0].messages_as<proto::LinkAdjacencyRequest>();
  ASSERT_EQ(received.size(), 1u);
  // Comparing the serialized bytes covers all the fields of the request at once, including those
  // the reply checks above do not look at.
  EXPECT_EQ(received[0].SerializeAsString(), link.SerializeAsString());
}

TEST_F(ApiClientsTest, ErrorStatusOfAUnaryCallIsNotResent) {
  ApiClients clients = log_in();
  proto::IdRequest id;
  id.set_id(404);
  auto description = clients.stable.feature_class.GetFeatureClassDescription(id);
  ASSERT_FALSE(description);
  EXPECT_EQ(description.error().code, StatusCode::NotFound);
  EXPECT_EQ(description.error().message, "Feature class 404 not found");
  // Exactly one call: a NotFound status goes straight back to the caller, unlike "Invalid
  // session", which is answered by a resend.
  EXPECT_EQ(server_->calls_to("/OxaStableFeatureClassApi/GetFeatureClassDescription").size(), 1u);
}

TEST_F(ApiClientsTest, ServerStreamsYieldItemsThenEndOrError) {
  ApiClients clients = log_in();
  auto srs = clients.stable.srs.ListSrs();
  // Opening a stream and reading it can fail separately, so the call result and the collected
  // items are each checked.
  ASSERT_TRUE(srs);
  auto items = srs->collect();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].code_name(), "25832");

  auto classes = clients.stable.feature_class.GetFeatureClassDescriptions();
  ASSERT_TRUE(classes);
  auto list = classes->collect();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].feature_count(), 3);

  auto elements = clients.internal.lido.ListAllElementLinks()->collect();
  ASSERT_TRUE(elements);
  EXPECT_EQ(elements->size(), 2u);

  // Four combinations of reply form and number of items sent before the failure. Only
  // trailers-only with no item fails the call itself; in the other three a stream opens, yields 0
  // or 1 items and then reports the status.
  for (bool trailers_only : {true, false}) {
    for (std::size_t after : {std::size_t(0), std::size_t(1)}) {
      server_->fail_streams(test_server::StreamFailure{after, 14, "Lido tree is rebuilt", trailers_only});
      auto stream = clients.internal.lido.ListAllElements();
      if (after == 0 && trailers_only) {
        // A trailers-only reply fails the call before the stream begins.
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().code, StatusCode::Unavailable);
        continue;
      }
      ASSERT_TRUE(stream);
      std::size_t yielded = 0;
      nh::Status error;
      for (;;) {
        // next() has three outcomes: an error, an item, or an empty optional for a normal end. The
        // loop leaves on the error; a normal end fails the assertion, since it would hide the
        // server's status.
        auto item = stream->next();
        if (!item) {
          error = item.error();
          break;
        }
        ASSERT_TRUE(*item) << "the stream must end with the error";
        ++yielded;
      }
      EXPECT_EQ(yielded, after);
      EXPECT_EQ(error, (nh::Status{StatusCode::Unavailable, "Lido tree is rebuilt"}));
    }
  }

  // No items and status OK: an empty stream.
  server_->fail_streams(std::nullopt);
  server_->store().clear_feature_classes();
  auto empty = clients.stable.feature_class.GetFeatureClassDescriptions();
  ASSERT_TRUE(empty);
  // An empty stream collects into an empty list and is not an error.
  auto none = empty->collect();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ApiClientsTest, ClientStreamsCreateTheFeatureAndUploadTextures) {
  ApiClients clients = log_in();
  // Three batches of 4096 points, giving 12288 vertices in 8 items.
  auto items = feature_items(3, 4096);
  auto reply = clients.internal.feature.create_feature2(list(items));
  ASSERT_TRUE(reply) << nh::display(reply.error());
  EXPECT_EQ(reply->message.description().name(), "section 4");
  EXPECT_EQ(reply->message.description().additional_metadata().vertex_count(), 3u * 4096u);
  // The last point of the last batch has x = 2 * 4096 + 4095 = 12287.
  EXPECT_EQ(reply->message.description().box().u().x(), 3.0 * 4096 - 1);

  auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  ASSERT_EQ(features[0].geometries.size(), 1u);
  const auto& stored = features[0].geometries[0];
  EXPECT_TRUE(stored.ended);
  // One property batch per vertex batch, as feature_items builds them.
  EXPECT_EQ(stored.property_batch_count, 3u);
  auto calls = server_->calls_to(kCreateFeature);
  ASSERT_EQ(calls.size(), 1u);
  auto received = calls[0].messages_as<proto::CreateFeatureItem>();
  // The sizes must match before the loop compares item by item, which also proves that the order
  // was kept.
  ASSERT_EQ(received.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(received[i].SerializeAsString(), items[i].SerializeAsString()) << "item " << i;

  // The feature names its class through the internal feature class service.
  proto::IdRequest id;
  // The id in the reply and the one in the request have different types, hence the cast.
  id.set_id(std::int64_t(reply->message.description().id()));
  auto of_feature = clients.internal.feature_class.get_fc_description_of_feature(id);
  ASSERT_TRUE(of_feature);
  // The class that the header named when the feature was created.
  EXPECT_EQ(of_feature->message.id(), 1);

  // The packets of one texture file: header, chunks numbered from 1 (the
  // last one empty), the end of the file naming its path, the end of the upload.
  const std::string path = "/data/textures/colours.png";
  std::vector<proto::TextureUploadItem> texture(6);
  texture[0].mutable_texture_header()->set_tex_file_path(path);
  // The size is that of the real content, "abc" and "def" together; the empty chunk adds nothing.
  texture[0].mutable_texture_header()->set_file_size(6);
  texture[0].mutable_texture_header()->set_id(std::string(8, '\0'));
  const char* chunks[] = {"abc", "def", ""};
  for (std::size_t i = 0; i < 3; ++i) {
    auto* chunk = texture[1 + i].mutable_texture_chunk();
    // The chunks sit at positions 1 to 3 of the upload, after the header, and carry the ids 1 to
    // 3.
    chunk->set_id(i + 1);
    chunk->set_chunk(chunks[i]);
    chunk->set_tex_file_path(path);
  }
  texture[4].mutable_texture_bytes()->set_data(path);
  texture[5].mutable_texture_empty();
  ASSERT_TRUE(clients.internal.feature.stream_texture_upload(list(texture)));
  auto textures = server_->store().textures();
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0].bytes, "abcdef") << "the end-of-file packet names the file; it is no content";
  // The empty last chunk is recorded with its id although it brings no bytes.
  EXPECT_EQ(textures[0].chunk_ids, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(textures[0].file_end, path);
  EXPECT_TRUE(textures[0].upload_ended);
}

TEST_F(ApiClientsTest, InvalidSessionIsResentOnceWithUserAndPassword) {
  ApiClients clients = log_in();
  ASSERT_TRUE(clients.stable.user.GetUserByName(name(kUser)));
  auto first = server_->calls_to(kUserByName);
  ASSERT_EQ(first.size(), 1u);
  // Kept for the comparisons below; after clear_calls the server can no longer supply it.
  const std::string session = *first[0].header("authorization");
  ASSERT_TRUE(session.starts_with("Session "));

  // One "Invalid session": exactly one resend, with basic authentication;
  // the resend's new session is not kept, so the next request logs in again.
  server_->clear_calls();
  server_->answer_invalid_session(1);
  auto resent = clients.stable.user.GetUserByName(name(kUser));
  ASSERT_TRUE(resent) << nh::display(resent.error());
  ASSERT_TRUE(clients.stable.user.GetUserByName(name(kUser)));
  // The first call goes out with the old session and is refused, its resend uses the password, and
  // the following call uses the password again.
  EXPECT_EQ(authorizations(kUserByName), (std::vector<std::string>{session, kBasic, kBasic}));

  // Two in a row: two attempts, the second one's status is the outcome.
  server_->clear_calls();
  server_->answer_invalid_session(2);
  auto refused = clients.stable.user.GetUserByName(name(kUser));
  ASSERT_FALSE(refused);
  // The caller sees the server's status unchanged, not a separate error about failed retries.
  EXPECT_EQ(refused.error(), (nh::Status{StatusCode::Unauthenticated, "Invalid session"}));
  EXPECT_EQ(server_->calls_to(kUserByName).size(), 2u);

  // A session the server forgot: the resend logs in again and succeeds.
  ASSERT_TRUE(clients.stable.user.GetUserByName(name(kUser)));
  server_->clear_calls();
  // The call before this one logged in with the password and its session was kept. This one sends
  // that session, which makes it visible in the recorded header.
  ASSERT_TRUE(clients.stable.user.GetUserByName(name(kUser)));
  const std::string current = authorizations(kUserByName).at(0);
  ASSERT_TRUE(current.starts_with("Session "));
  server_->expire_sessions();
  // Leaves only the attempt with the expired session and its resend for the final comparison.
  server_->clear_calls();
  ASSERT_TRUE(clients.stable.user.GetUserByName(name(kUser)));
  EXPECT_EQ(authorizations(kUserByName), (std::vector<std::string>{current, kBasic}));
}

TEST_F(ApiClientsTest, InvalidSessionOnAnUploadReplaysTheWholeStream) {
  ApiClients clients = log_in();
  // Armed after the log-in, so the upload is the call that meets the refusal.
  server_->answer_invalid_session(1);
  auto items = feature_items(4, 1000);
  auto reply = clients.internal.feature.create_feature2(list(items));
  ASSERT_TRUE(reply) << nh::display(reply.error());
  auto calls = server_->calls_to(kCreateFeature);
  ASSERT_EQ(calls.size(), 2u);
  // Status 16 is Unauthenticated, the code that comes with "Invalid session".
  EXPECT_EQ(calls[0].status_code, 16);
  EXPECT_EQ(calls[1].header("authorization"), kBasic);
  // The resend starts again from the first item: all 10 items of the 4 batches arrive, including
  // any the first attempt had already sent.
  EXPECT_EQ(calls[1].message_count, items.size());
  // Two calls but one stored feature, so the refused attempt left nothing behind.
  EXPECT_EQ(server_->store().features().size(), 1u);
}

TEST_F(ApiClientsTest, EarlyErrorStatusDuringAnUploadReachesTheCaller) {
  ApiClients clients = log_in();
  for (bool trailers_only : {true, false}) {
    server_->clear_calls();
    // The server reads three messages and then answers with status 9, FailedPrecondition, once as
    // trailers only and once after response headers.
    server_->fail_streams(test_server::StreamFailure{3, 9, "Feature class is locked", trailers_only});
    // Far more than the server reads, and more than flow control lets through
    // before the server answers: the status must still arrive.
    auto reply = clients.internal.feature.create_feature2(list(feature_items(40, 4096)));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), (nh::Status{StatusCode::FailedPrecondition, "Feature class is locked"}))
        << "trailers only: " << trailers_only;
    // The upload is not repeated for this status, and the server took in no more than the three
    // messages.
    ASSERT_EQ(server_->calls_to(kCreateFeature).size(), 1u);
    EXPECT_EQ(server_->calls_to(kCreateFeature)[0].message_count, 3u);
  }
  // Neither of the two broken uploads may leave a partial feature in the store.
  EXPECT_TRUE(server_->store().features().empty());
}

TEST_F(ApiClientsTest, CancelledUploadIsSeenAsCancelledByTheServer) {
  ApiClients clients = log_in();
  QueueStream<proto::CreateFeatureItem> queue;
  // Written by the thread below through a reference, so it may be read only after the join.
  CallResult<UnaryReply<proto::CreateFeatureResponse>> reply;
  // The call blocks until the upload is finished, so it runs on its own thread while the test
  // feeds the queue.
  std::thread call([&] { reply = clients.internal.feature.create_feature2(queue.stream()); });
  auto items = feature_items(2, 100);
  // Only 3 of the 6 items are pushed, so the upload is still incomplete when it is cancelled.
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(queue.push(items[i]));
  // The server has read what was sent; the producer then gives up.
  ASSERT_TRUE(server_->wait_for_received(kCreateFeature, 3, std::chrono::seconds(10)));
  queue.cancel();
  // The cancellation ends the call, which lets the thread finish.
  call.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, StatusCode::Cancelled);
  // The server may record the end of the call later than the client returns, so its log is read
  // after a wait.
  ASSERT_TRUE(server_->wait_for_calls(1, std::chrono::seconds(10)));
  auto calls = server_->calls_to(kCreateFeature);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].cancelled);
  EXPECT_TRUE(server_->store().features().empty());
  // The connection stays usable.
  EXPECT_TRUE(clients.stable.user.GetUserByName(name(kUser)));
}

TEST_F(ApiClientsTest, StoppedServerFailsTheCall) {
  auto channel = this->channel();
  ApiClients clients = build_clients(channel, kUser, kPassword);
  // The clients were built while the server was running, so the failure belongs to the later call
  // and not to the log-in.
  server_->shutdown();
  auto user = clients.stable.user.GetUserByName(name(kUser));
  ASSERT_FALSE(user);
  // Whether the closed connection is noticed at the readiness check or by
  // the attempt (and its resend) depends on timing.
  if (user.error().code == StatusCode::Unknown)
    EXPECT_TRUE(user.error().message.starts_with("Service was not ready: ")) << user.error().message;
  else
    EXPECT_EQ(user.error().code, StatusCode::Unavailable) << user.error().message;
}

// Checks that a failed readiness check stops a call before it is sent, and that the compression
// query still returns a usable setting in that case.
TEST_F(ApiClientsTest, ServiceThatIsNotReadySendsNothing) {
  // A client without a channel: its readiness check fails.
  ClientService service(nh::Channel(), kUser, kPassword, std::make_shared<SessionState>(), kStableClientName,
                        kClientVersion);
  OxaStableUserApiClient client(service);
  auto user = client.GetUserByName(name(kUser));
  ASSERT_FALSE(user);
  // The readiness failure is reported with code Unknown and a fixed prefix, the same form that
  // StoppedServerFailsTheCall accepts.
  EXPECT_EQ(user.error().code, StatusCode::Unknown);
  EXPECT_TRUE(user.error().message.starts_with("Service was not ready: ")) << user.error().message;
  // And the compression query turns any failure into none.
  EXPECT_EQ(get_compression_config(OxaStableNetworkApiClient(service)), nh::Compression::None);
  // The fixture's server is running but must have seen nothing from either of the two calls.
  EXPECT_TRUE(server_->calls().empty());
}

}  // namespace
}  // namespace oxa::api::test
