// The platform operations against the OXA test server: what goes out, what
// comes back, and the texts of their failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "oxa/api/lido_api/mod.hpp"
#include "oxa/api/stable_api/mod.hpp"
#include "oxa/helper/tracing.hpp"
#include "server_fixture.hpp"

namespace oxa::api::test {
namespace {

namespace tracing = helper::tracing;
using test_server::ScriptedReply;

// Builds one canned reply out of a status code, a status text and zero or more messages. The fold
// expression pushes the messages in argument order, so script(13, "x", a, b) delivers a, then b,
// then status 13. With no messages and code 0 it is a stream that ends well without an item. The
// messages are taken by value, so a test can go on using or changing its own object afterwards.
template <class... M>
ScriptedReply script(int code, std::string message, M... messages) {
  ScriptedReply reply;
  (reply.messages.push_back(std::make_shared<M>(std::move(messages))), ...);
  reply.code = code;
  reply.message = std::move(message);
  return reply;
}

class OperationsTest : public ServerFixture {
 protected:
  // The base SetUp has to run first, because log_in needs the server it provides. The log-in
  // leaves no trace in the server's call log: tests below expect calls() to be empty without
  // clearing it.
  void SetUp() override {
    ServerFixture::SetUp();
    clients_.emplace(log_in());
  }
  // Dereferences the optional without a check, so it may be used only once SetUp has filled it.
  const ApiClients& clients() const { return *clients_; }

  // The one request message the server received on `path`.
  template <class M>
  M only_request(const std::string& path) {
    auto calls = server_->calls_to(path);
    // EXPECT is used here because the ASSERT macros need a function returning void. The early
    // return below therefore guards the access to calls.back(), and a test whose call never
    // arrived goes on with a default message instead of crashing.
    EXPECT_EQ(calls.size(), 1u) << path;
    if (calls.empty()) return {};
    auto messages = calls.back().template messages_as<M>();
    EXPECT_EQ(messages.size(), 1u);
    return messages.empty() ? M() : messages[0];
  }

  // Optional because the clients can be made only after the log-in in SetUp, not when the fixture
  // is constructed.
  std::optional<ApiClients> clients_;
};

TEST_F(OperationsTest, CreateCommitReturnsTheCommitIdAndTheTimeAsText) {
  auto commit = create_commit(clients(), "survey 12");
  ASSERT_TRUE(commit) << commit.error().message();
  auto stored = server_->store().commits();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(commit->id, stored[0].id());
  EXPECT_EQ(commit->commit_message, "survey 12");
  EXPECT_EQ(commit->created_at,
            timestamp_to_text(stored[0].created_at().seconds(), stored[0].created_at().nanos()).value());
  // This has to come before the second create_commit below, since only_request expects exactly one
  // call on the path.
  EXPECT_EQ(only_request<proto::NameRequest>("/OxaStableCommitsApi/CreateCommit").text(), "survey 12");

  // The commit id is field 1, never the user id of field 4.
  proto::CommitDesc desc;
  desc.set_id(77);
  desc.set_user_id(5);
  // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20 UTC, and 500,000,000 nanoseconds
  // become the ".500" of the expected text. The ids 77 and 5 differ so that mixing up the two
  // fields would show.
  desc.mutable_created_at()->set_seconds(1'700'000'000);
  desc.mutable_created_at()->set_nanos(500'000'000);
  server_->script_replies("/OxaStableCommitsApi/CreateCommit", script(0, "", desc));
  commit = create_commit(clients(), "");
  ASSERT_TRUE(commit) << commit.error().message();
  EXPECT_EQ(*commit, (Commit{"", "2023-11-14T22:13:20.500", 5, 77}));
}

TEST_F(OperationsTest, CommitReplyOfZeroBytesFailsInTheConversion) {
  // A default CommitDesc encodes to zero bytes but is still a message, so the call itself succeeds
  // with status 0. The error arises later, when the conversion finds no created_at, and for that
  // reason its text has no "code:" part. A reply with no message at all is a different case and
  // ends in status 13.
  server_->script_replies("/OxaStableCommitsApi/CreateCommit", script(0, "", proto::CommitDesc()));
  auto commit = create_commit(clients(), "m");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().message(), "The server's reply cannot be read: expected that Timestamp field is set");
  EXPECT_TRUE(commit.error().contexts().empty());
}

TEST_F(OperationsTest, UserLookup) {
  auto user = get_user_by_name(clients(), kUser);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->name, kUser);
  EXPECT_EQ(user->id, 1);
  EXPECT_EQ(user->access, AccessLevel::Admin);
  user = get_user_by_name(clients(), "reader");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->access, AccessLevel::Read);
}

// Every unary operation fails with the status rendered, and nothing added.
TEST_F(OperationsTest, ServerStatusesBecomeTheErrorText) {
  struct Case {
    const char* path;
    std::function<helper::Result<void>(const ApiClients&)> run;
  };
  // Throws away the value of a result and keeps its error, so that operations with different
  // return types fit the one signature of Case::run. The error is moved along whole, which lets
  // the loop below still find the StatusError as its cause.
  auto drop = [](auto result) -> helper::Result<void> {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  };
  NewAttributeDescription attribute{"a", std::nullopt, std::nullopt, std::nullopt, AttributeDataType::Int};
  // The lambdas capture drop and attribute by reference, so both must outlive this table. They do,
  // as all three are locals of the same test.
  const Case cases[] = {
      {"/OxaStableCommitsApi/CreateCommit", [&](const ApiClients& c) { return drop(create_commit(c, "m")); }},
      {"/OxaStableUserApi/GetUserByName", [&](const ApiClients& c) { return drop(get_user_by_name(c, "x")); }},
      {"/OxaStableFeatureClassApi/GetFeatureClassDescription",
       [&](const ApiClients& c) { return drop(get_feature_class_description(c, 1)); }},
      {"/OxaStableFeatureAttributeApi/AddFeatureAttribute",
       [&](const ApiClients& c) { return drop(add_feature_attribute(c, 1, attribute)); }},
      {"/OxaStableLidoApi/CreateLinkAdjacency",
       [&](const ApiClients& c) { return drop(create_link_adjacency(c, 1, 2, TargetType::Geometry, 1, 0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_->script_replies(c.path, script(5, "Nothing here"));
    auto failed = c.run(clients());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "code: 'Some requested entity was not found', message: \"Nothing here\"");
    EXPECT_TRUE(failed.error().contexts().empty());
    // The rendered text is for people. Code that has to tell failures apart uses the cause, which
    // must still carry the plain code and message.
    const auto* cause = failed.error().cause_as<StatusError>();
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->status, (nh::Status{nh::StatusCode::NotFound, "Nothing here"}));

    // With an empty status text the error ends after the code's description: there is no
    // "message:" part, not even an empty one.
    server_->script_replies(c.path, script(7, ""));
    failed = c.run(clients());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "code: 'The caller does not have permission to execute the specified operation'");
    // Passing nullopt removes the script, so that the path is answered from the store again. The
    // lookups after the loop rely on this for GetUserByName.
    server_->script_replies(c.path, std::nullopt);
  }
  // The store's own refusal, and the connection stays usable afterwards.
  auto user = get_user_by_name(clients(), "nobody");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(), "code: 'Some requested entity was not found', message: \"User nobody not found\"");
  EXPECT_TRUE(get_user_by_name(clients(), kUser));
}

TEST_F(OperationsTest, AnExpiredSessionIsResentOnceByTheRequestLayer) {
  // One refusal is used up by the first attempt, and the resend then succeeds without the caller
  // noticing.
  server_->answer_invalid_session(1);
  EXPECT_TRUE(get_user_by_name(clients(), kUser));
  // Two refusals use up both the first attempt and its single resend, so the second refusal
  // reaches the caller. A further resend would make this call succeed and the test fail.
  server_->answer_invalid_session(2);
  auto user = get_user_by_name(clients(), kUser);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message(),
            "code: 'The request does not have valid authentication credentials', message: \"Invalid session\"");
}

TEST_F(OperationsTest, ClientThatIsNotReadyFailsWithStatus2) {
  // A default-constructed channel has no connection behind it, unlike the one the fixture logged
  // in with. Both a unary and a streaming operation are tried on it, and both must fail with the
  // same prefix. Only the prefix is compared, because the rest of the text gives the particular
  // reason.
  ApiClients unconnected = build_clients(nh::Channel(), kUser, kPassword);
  auto commit = create_commit(unconnected, "m");
  ASSERT_FALSE(commit);
  EXPECT_TRUE(commit.error().message().starts_with("code: 'Unknown error', message: \"Service was not ready: "))
      << commit.error().message();
  auto links = list_all_element_links2(unconnected);
  ASSERT_FALSE(links);
  EXPECT_TRUE(links.error().message().starts_with("code: 'Unknown error', message: \"Service was not ready: "));
  // The fixture's server is running all the while, so an empty log shows that neither call was
  // sent to it by some other route.
  EXPECT_TRUE(server_->calls().empty());
}

TEST_F(OperationsTest, FeatureClassDescription) {
  auto fc = get_feature_class_description(clients(), 1);
  ASSERT_TRUE(fc) << fc.error().message();
  EXPECT_EQ(fc->name, "Profiles");
  EXPECT_EQ(fc->feature_type, FeatureType::Profile);
  EXPECT_EQ(fc->owner.name, kUser);
  EXPECT_EQ(fc->srs.code_name(), "25832");
  ASSERT_EQ(fc->attribute_descriptions.size(), 2u);
  EXPECT_EQ(fc->attribute_descriptions[1].name, "Exaggeration");
  EXPECT_EQ(fc->attribute_descriptions[1].datatype, AttributeDataType::Float);
  ASSERT_EQ(fc->subfeatures.size(), 2u);
  EXPECT_TRUE(fc->subfeatures[0].is_position_line);
  // Checked before the lookup of class 99, which adds a second call on the same path.
  EXPECT_EQ(only_request<proto::IdRequest>("/OxaStableFeatureClassApi/GetFeatureClassDescription").id(), 1);

  auto missing = get_feature_class_description(clients(), 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "code: 'Some requested entity was not found', message: \"Feature class 99 not found\"");

  // A class the server describes without its owner is not turned into a record.
  proto::FeatureClassDescription ownerless = server_->store().feature_class(3).value();
  ownerless.set_id(30);
  ownerless.clear_owner();
  server_->store().add_feature_class(ownerless);
  auto broken = get_feature_class_description(clients(), 30);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "The server's reply cannot be read: expected that owner field is set");
}

TEST_F(OperationsTest, ListingsReturnTheStoreInOrder) {
  auto srs = list_srs(clients());
  ASSERT_TRUE(srs) << srs.error().message();
  auto stored_srs = server_->store().srs();
  ASSERT_EQ(srs->size(), stored_srs.size());
  // Protobuf messages have no operator==, so the serialized bytes are compared. The ASSERT on the
  // sizes above keeps the index inside both lists.
  for (std::size_t i = 0; i < srs->size(); ++i)
    EXPECT_EQ((*srs)[i].SerializeAsString(), stored_srs[i].SerializeAsString()) << i;

  auto classes = list_feature_classes(clients());
  ASSERT_TRUE(classes) << classes.error().message();
  ASSERT_EQ(classes->size(), 3u);
  EXPECT_EQ((*classes)[0].feature_class.name, "Profiles");
  EXPECT_EQ((*classes)[1].feature_class.name, "Surfaces");
  EXPECT_EQ((*classes)[1].feature_count, 3);
  EXPECT_EQ((*classes)[2].feature_class.srs.code_name(), "4326");

  auto elements = list_all_elements2(clients());
  ASSERT_TRUE(elements) << elements.error().message();
  EXPECT_EQ(*elements, (std::vector<LidoNode>{{"Projects", 1, 1}, {"Survey A", 2, 1}}));

  auto links = list_all_element_links2(clients());
  ASSERT_TRUE(links) << links.error().message();
  // The members are id, ref_id, parent_id, sibling_rank, owner_id and target type. The second link
  // thus has id 2, points to element 2, lies under parent 1 and belongs to owner 1, with rank 0.
  EXPECT_EQ(*links, (std::vector<LidoLink>{{1, 1, 0, 0, 1, TargetType::Element}, {2, 2, 1, 0, 1, TargetType::Element}}));

  // One call for each listing: the whole list arrives on a single stream and is not fetched in
  // pages.
  EXPECT_EQ(server_->calls_to("/OxaStableSrsApi/ListSrs").size(), 1u);
  EXPECT_EQ(server_->calls_to("/OxaStableFeatureClassApi/GetFeatureClassDescriptions").size(), 1u);
  EXPECT_EQ(server_->calls_to("/OxaLido/ListAllElements").size(), 1u);
  EXPECT_EQ(server_->calls_to("/OxaLido/ListAllElementLinks").size(), 1u);
}

// Runs one listing and answers whether it succeeded and with how many entries.
struct Listing {
  const char* path;
  std::function<helper::Result<std::size_t>(const ApiClients&)> run;
};

// Wraps a listing function so that it reports the number of entries or the error. The listings
// return vectors of different types, and reducing them to a size lets one table hold them all. The
// function is captured by copy, so the wrapper does not depend on the argument's lifetime.
template <class F>
std::function<helper::Result<std::size_t>(const ApiClients&)> counted(F f) {
  return [f](const ApiClients& c) -> helper::Result<std::size_t> {
    auto list = f(c);
    if (!list) return std::unexpected(std::move(list.error()));
    return list->size();
  };
}

// The four streaming operations with their paths, shared by the tests that expect the same
// behaviour of each. The path serves both to script the reply and to name the case in a failure.
std::vector<Listing> listings() {
  return {
      {"/OxaStableSrsApi/ListSrs", counted(list_srs)},
      {"/OxaStableFeatureClassApi/GetFeatureClassDescriptions", counted(list_feature_classes)},
      {"/OxaLido/ListAllElements", counted(list_all_elements2)},
      {"/OxaLido/ListAllElementLinks", counted(list_all_element_links2)},
  };
}

TEST_F(OperationsTest, SrsDefinitionsComeBackAsReceived) {
  proto::SrsDefinition srs;
  srs.set_id(-3);
  srs.set_name("Local grid");
  srs.set_proj_4_param("+proj=tmerc +lat_0=0");
  srs.set_code_type("LOCAL");
  srs.set_code_name("grid-7");
  srs.set_prefer_authority_definition(true);
  // A field this client's messages do not know.
  srs.GetReflection()->MutableUnknownFields(&srs)->AddVarint(99, 5);
  // The first item is a message of zero bytes. It still counts as an entry, so the list must have
  // two, the first of them empty.
  server_->script_replies("/OxaStableSrsApi/ListSrs", script(0, "", proto::SrsDefinition(), srs));
  auto list = list_srs(clients());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].SerializeAsString(), "");
  // Comparing bytes also covers field 99: protobuf keeps unknown fields when parsing and writes
  // them out again, so a copy made field by field would lose it and fail here.
  EXPECT_EQ((*list)[1].SerializeAsString(), srs.SerializeAsString());
}

TEST_F(OperationsTest, EmptyStreamsGiveEmptyLists) {
  for (const auto& l : listings()) {
    SCOPED_TRACE(l.path);
    // For a stream, status 0 without messages is a success. For a unary call the same reply is an
    // error, since one message is required there.
    server_->script_replies(l.path, script(0, ""));
    auto count = l.run(clients());
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, 0u);
  }
}

TEST_F(OperationsTest, StreamThatFailsAfterItemsGivesOnlyTheError) {
  // The error must read the same whether or not the server sends headers before the failing
  // status. The failure setting holds for all streams, so one call covers the four listings of
  // each round.
  for (bool trailers_only : {true, false}) {
    server_->fail_streams(test_server::StreamFailure{1, 14, "Backend gone", trailers_only});
    for (const auto& l : listings()) {
      SCOPED_TRACE(std::string(l.path) + (trailers_only ? " trailers-only" : " after headers"));
      auto count = l.run(clients());
      ASSERT_FALSE(count);
      EXPECT_EQ(count.error().message(), "code: 'The service is currently unavailable', message: \"Backend gone\"");
    }
  }
  // The general failure is switched off so that the scripted reply below decides the outcome.
  server_->fail_streams(std::nullopt);
  // Three links, then an error status.
  proto::NodeLink link;
  // The three links arrive before status 13 does. They are dropped, because a result holds either
  // the complete list or the error, never a part of the list.
  server_->script_replies("/OxaLido/ListAllElementLinks", script(13, "Out of links", link, link, link));
  auto links = list_all_element_links2(clients());
  ASSERT_FALSE(links);
  EXPECT_EQ(links.error().message(), "code: 'Internal error', message: \"Out of links\"");
}

TEST_F(OperationsTest, LinksKeepTheServersOrderAndUnknownTargets) {
  auto make = [](std::int64_t id, std::int64_t rank, int target) {
    proto::NodeLink link;
    link.set_id(id);
    link.set_ref_id(id * 10);
    link.set_parent_id(1);
    link.set_owner_id(2);
    link.set_sibling_rank(rank);
    // The cast allows numbers without a named enumerator, such as 5 below, to be sent as a newer
    // server might send them.
    link.set_target_type(static_cast<proto::TargetType>(target));
    return link;
  };
  // The ranks are 3, 1, 2 while the ids are 1, 2, 3. Sorting by rank would return ids 2, 3, 1, so
  // the expected order shows that the links stay as received. Target 5 has no counterpart in the
  // client and becomes Unknown without ending the listing.
  server_->script_replies("/OxaLido/ListAllElementLinks", script(0, "", make(1, 3, 0), make(2, 1, 5), make(3, 2, 1)));
  tracing::ScopedCapture capture;
  auto links = list_all_element_links2(clients());
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(*links, (std::vector<LidoLink>{{1, 10, 1, 3, 2, TargetType::Element},
                                           {2, 20, 1, 1, 2, TargetType::Unknown},
                                           {3, 30, 1, 2, 2, TargetType::Geometry}}));
  // The warning is raised inside the operation's span.
  std::vector<tracing::Event> warnings;
  // The capture also holds events of other levels, so the warnings are picked out first. Exactly
  // one is expected, as one of the three links has an unknown target.
  for (const auto& e : capture.events())
    if (e.level == tracing::Level::Warn) warnings.push_back(e);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "oxa3_api::lido_api::types");
  EXPECT_EQ(warnings[0].message, "Unknown enum variant for TargetType");
  EXPECT_EQ(warnings[0].spans, std::vector<std::string>{"list_all_element_links2"});
}

// Each operation runs in its span, named after it in its module's target;
// the request layer's events on the calling thread carry the span.
TEST_F(OperationsTest, EveryOperationRunsInItsSpan) {
  struct Case {
    const char* span;
    const char* target;
    std::function<void(const ApiClients&)> run;
  };
  const Case cases[] = {
      {"create_commit", "oxa3_api::stable_api", [](const ApiClients& c) { EXPECT_TRUE(create_commit(c, "m")); }},
      {"get_user_by_name", "oxa3_api::stable_api",
       [](const ApiClients& c) { EXPECT_TRUE(get_user_by_name(c, kUser)); }},
      {"get_feature_class_description", "oxa3_api::stable_api",
       [](const ApiClients& c) { EXPECT_TRUE(get_feature_class_description(c, 1)); }},
      {"list_srs", "oxa3_api::stable_api", [](const ApiClients& c) { EXPECT_TRUE(list_srs(c)); }},
      {"list_feature_classes", "oxa3_api::stable_api",
       [](const ApiClients& c) { EXPECT_TRUE(list_feature_classes(c)); }},
      {"add_feature_attribute", "oxa3_api::stable_api",
       [](const ApiClients& c) {
         // Each case is run twice, once for each filter below, so a fixed name would be refused
         // the second time. The counter gives "b0" and then "b1".
         static int run = 0;  // the server refuses a name twice
         EXPECT_TRUE(add_feature_attribute(
             c, 2, {"b" + std::to_string(run++), std::nullopt, std::nullopt, std::nullopt, AttributeDataType::Bool}));
       }},
      {"create_link_adjacency", "oxa3_api::stable_api",
       [](const ApiClients& c) { EXPECT_TRUE(create_link_adjacency(c, 1, 5, TargetType::Geometry, 1, 0)); }},
      {"list_all_elements2", "oxa3_api::lido_api", [](const ApiClients& c) { EXPECT_TRUE(list_all_elements2(c)); }},
      {"list_all_element_links2", "oxa3_api::lido_api",
       [](const ApiClients& c) { EXPECT_TRUE(list_all_element_links2(c)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span);
    {
      // Everything is recorded from DEBUG up, but the operation's own target from INFO up, which
      // is just enough to open its span. The DEBUG events of the request layer then show whether
      // they were raised inside it. The braces end this capture before the next one starts.
      tracing::ScopedCapture capture(*tracing::Filter::parse(std::string("debug,") + c.target + "=info"));
      c.run(clients());
      // Events of the engine's I/O thread are outside any span.
      std::size_t inside = 0;
      for (const auto& e : capture.events()) {
        if (e.spans.empty()) continue;
        // The list must hold exactly one name, so an operation that opened a second span, nested
        // in its own, would fail here.
        EXPECT_EQ(e.spans, std::vector<std::string>{c.span}) << e.message;
        ++inside;
      }
      // Without this count the loop would also pass if no event carried a span at all.
      EXPECT_GT(inside, 0u);
    }
    {
      // INFO off for the operation's target: no span, the same result.
      tracing::ScopedCapture capture(*tracing::Filter::parse(std::string("debug,") + c.target + "=warn"));
      c.run(clients());
      // Other targets still log at DEBUG, so there can be events to look at, and none may carry a
      // span. The expectations within run check that the operation works as before.
      for (const auto& e : capture.events()) EXPECT_TRUE(e.spans.empty()) << e.message;
    }
  }
}

TEST_F(OperationsTest, WithInfoOffNoSpanIsOpened) {
  proto::NodeLink link;
  // An unknown target type makes the conversion warn, which provides one event that passes the
  // "warn" filter. It is the same warning that carries the operation's span when INFO is on; here
  // its span list must be empty.
  link.set_target_type(static_cast<proto::TargetType>(9));
  server_->script_replies("/OxaLido/ListAllElementLinks", script(0, "", link));
  tracing::ScopedCapture capture(*tracing::Filter::parse("warn"));
  auto links = list_all_element_links2(clients());
  ASSERT_TRUE(links);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].spans.empty());
}

TEST_F(OperationsTest, UnconvertibleItemsEndTheListing) {
  proto::SimpleFeatureClassDescriptionWithFeatureCount good;
  // Points into good, so the lines below fill in that message. The copy for ownerless is taken
  // only after name, owner and srs are set, which leaves the owner as its one missing part.
  auto* d = good.mutable_feature_class_description();
  d->set_name("A");
  *d->mutable_owner() = server_->store().users()[0];
  *d->mutable_srs() = server_->store().srs()[0];
  proto::SimpleFeatureClassDescriptionWithFeatureCount bare;
  bare.set_feature_count(4);
  auto ownerless = good;
  ownerless.mutable_feature_class_description()->clear_owner();

  server_->script_replies("/OxaStableFeatureClassApi/GetFeatureClassDescriptions", script(0, "", good));
  auto classes = list_feature_classes(clients());
  ASSERT_TRUE(classes) << classes.error().message();
  ASSERT_EQ(classes->size(), 1u);
  EXPECT_EQ((*classes)[0].feature_count, 0);  // field 2 absent

  // The faulty item stands between two good ones. Neither the one before it nor the one after it
  // is returned, so one bad item fails the whole listing rather than being skipped.
  server_->script_replies("/OxaStableFeatureClassApi/GetFeatureClassDescriptions", script(0, "", good, bare, good));
  classes = list_feature_classes(clients());
  ASSERT_FALSE(classes);
  EXPECT_EQ(classes.error().message(),
            "The server's reply cannot be read: expected that feature_class_description field is set");

  server_->script_replies("/OxaStableFeatureClassApi/GetFeatureClassDescriptions", script(0, "", ownerless));
  classes = list_feature_classes(clients());
  ASSERT_FALSE(classes);
  EXPECT_EQ(classes.error().message(), "The server's reply cannot be read: expected that owner field is set");

  proto::LidoElement bodyless;
  bodyless.set_id(4);
  // The first element comes from the store and converts, so the error can be traced to the second,
  // which has an id but no body.
  server_->script_replies("/OxaLido/ListAllElements", script(0, "", server_->store().lido_elements()[0], bodyless));
  auto elements = list_all_elements2(clients());
  ASSERT_FALSE(elements);
  EXPECT_EQ(elements.error().message(), "The server's reply cannot be read: expected that Field `body` is set.");

  // The connection is still good.
  server_->script_replies("/OxaLido/ListAllElements", std::nullopt);
  EXPECT_TRUE(list_all_elements2(clients()));
}

TEST_F(OperationsTest, AddFeatureAttributeSendsTheDescriptionAndReturnsTheStoredOne) {
  NewAttributeDescription depth{"depth", std::nullopt, std::string("section"), 1, AttributeDataType::Float};
  auto created = add_feature_attribute(clients(), 1, depth);
  ASSERT_TRUE(created) << created.error().message();
  // The server chooses the id, so the expected value borrows it from the result and the next line
  // checks that it is positive. The sub-feature kind is not part of the returned record and is
  // checked in the request instead.
  EXPECT_EQ(*created, (AttributeDescription{"depth", std::nullopt, 1, created->id, AttributeDataType::Float}));
  EXPECT_GT(created->id, 0);
  auto request = only_request<proto::AddFeatureAttributeRequest>("/OxaStableFeatureAttributeApi/AddFeatureAttribute");
  EXPECT_EQ(request.feature_class_id(), 1);
  EXPECT_EQ(request.attribute().name(), "depth");
  // The client's Float travels as Double on the wire.
  EXPECT_EQ(request.attribute().type(), proto::Double);
  EXPECT_EQ(request.attribute().sub_feature_kind(), "section");
  // An ordering was given and must be present. The constrained data was left at nullopt and must
  // be absent, not sent as an empty value.
  EXPECT_TRUE(request.attribute().has_ordering());
  EXPECT_FALSE(request.attribute().has_constrained_data());

  // The server now describes it under its sub-feature kind.
  auto fc = get_feature_class_description(clients(), 1).value();
  ASSERT_EQ(fc.sub_feature_attribute_descriptions.size(), 1u);
  EXPECT_EQ(fc.sub_feature_attribute_descriptions[0].descriptions[0].id, created->id);

  // Twice is refused by the server.
  auto again = add_feature_attribute(clients(), 1, depth);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "code: 'Some entity that we attempted to create already exists', message: \"Attribute depth exists "
            "already\"");
}

TEST_F(OperationsTest, AddFeatureAttributeReplyWithAnUnknownTypeIsKept) {
  proto::FeatureAttributeDescription reply;
  reply.set_id(300);
  reply.set_name("odd");
  // 12 is no type the client knows. In a reply it is turned into Unknown and the attribute is
  // kept, whereas a request with Unknown is refused.
  reply.set_type(static_cast<proto::AttributeDataType>(12));
  server_->script_replies("/OxaStableFeatureAttributeApi/AddFeatureAttribute", script(0, "", reply));
  auto created = add_feature_attribute(
      clients(), 0, {"odd", std::nullopt, std::nullopt, std::nullopt, AttributeDataType::TimeStamp});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, (AttributeDescription{"odd", std::nullopt, std::nullopt, 300, AttributeDataType::Unknown}));
  // A feature class id of 0 is not written.
  auto request = only_request<proto::AddFeatureAttributeRequest>("/OxaStableFeatureAttributeApi/AddFeatureAttribute");
  // The first byte is the tag of the first field written: field 2 with wire type 2 gives 2 * 8 + 2
  // = 18, or 0x12. Had the class id been written, the message would begin with the tag of field 1,
  // 0x08.
  EXPECT_EQ(request.SerializeAsString().substr(0, 1), "\x12");
}

TEST_F(OperationsTest, UnknownValuesAreRefusedBeforeAnythingIsSent) {
  auto attribute =
      add_feature_attribute(clients(), 1, {"a", std::nullopt, std::nullopt, std::nullopt, AttributeDataType::Unknown});
  ASSERT_FALSE(attribute);
  // The text has no "code:" part because the refusal comes from the client's own conversion and
  // not from a status. The empty call log at the end confirms this for both operations.
  EXPECT_EQ(attribute.error().message(), "Sending a Unknown value is not supported");
  auto link = create_link_adjacency(clients(), 1, 2, TargetType::Unknown, 1, 0);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "Sending a Unknown value is not supported");
  EXPECT_TRUE(server_->calls().empty());
}

TEST_F(OperationsTest, CreateLinkAdjacencyWritesOnlyNonZeroFields) {
  auto link = create_link_adjacency(clients(), 2, 1001, TargetType::Geometry, 1, 0);
  ASSERT_TRUE(link) << link.error().message();
  auto stored = server_->store().links();
  // The store starts with two links, so the new one is at index 2.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(*link, (LidoLink{stored[2].id(), 1001, 2, 0, 1, TargetType::Geometry}));
  auto request = only_request<proto::LinkAdjacencyRequest>("/OxaStableLidoApi/CreateLinkAdjacency");
  // Fields 1, 2, 3 and 4; a sibling rank of 0 stays off the wire.
  EXPECT_EQ(request.SerializeAsString(), std::string("\x08\x02\x10\xe9\x07\x18\x01\x20\x01", 9));

  // Empties the log so that only_request again finds a single call on this path.
  server_->clear_calls();
  link = create_link_adjacency(clients(), 2, 1002, TargetType::Element, 1, 3);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->sibling_rank, 3);
  EXPECT_EQ(link->target_type, TargetType::Element);
  request = only_request<proto::LinkAdjacencyRequest>("/OxaStableLidoApi/CreateLinkAdjacency");
  // Element has the value 0, so this time field 3 is the one left out, while rank 3 appears as 28
  // 03. The target id ea 07 is 1002.
  EXPECT_EQ(request.SerializeAsString(), std::string("\x08\x02\x10\xea\x07\x20\x01\x28\x03", 9));

  auto unknown_parent = create_link_adjacency(clients(), 50, 1, TargetType::Geometry, 1, 0);
  ASSERT_FALSE(unknown_parent);
  EXPECT_EQ(unknown_parent.error().message(),
            "code: 'Some requested entity was not found', message: \"Lido node 50 not found\"");

  proto::NodeLink odd;
  odd.set_id(9);
  odd.set_target_type(static_cast<proto::TargetType>(7));
  server_->script_replies("/OxaStableLidoApi/CreateLinkAdjacency", script(0, "", odd));
  link = create_link_adjacency(clients(), 2, 1, TargetType::Geometry, 1, 0);
  ASSERT_TRUE(link);
  // The record is built from the reply alone. The reply has no parent, owner or ref id, so these
  // are 0 here although the request named 2, 1 and 1, and type 7 becomes Unknown instead of the
  // requested Geometry.
  EXPECT_EQ(*link, (LidoLink{9, 0, 0, 0, 0, TargetType::Unknown}));
}

}  // namespace
}  // namespace oxa::api::test
