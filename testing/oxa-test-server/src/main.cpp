// oxa-test-server: the OXA test server as a program, for trying the
// application by hand. Prints where it listens and which CA file to trust,
// then serves until interrupted.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "oxa/test_server/test_server.hpp"
#include "oxa/testing/h2peer.hpp"
#include "store.hpp"

namespace {

constexpr const char* kUsage =
    "usage: oxa-test-server [--port N] [--address A] [--pki-dir DIR | --cert PEM --key PEM]\n"
    "                       [--user U] [--password P] [--version SEMVER]\n"
    "                       [--compression none|zstd|unimplemented|<number>] [--demo-profiles]\n"
    "                       [--reader-classes]\n"
    "Without --cert, a CA and a server certificate for localhost and 127.0.0.1 are made\n"
    "in --pki-dir (default: a new folder under the temporary directory, removed on stop).\n"
    "--demo-profiles adds the Profile class \"Seismic Profiles\" (position line \"line\", parts\n"
    "\"horizon\" and \"wells\") and lays the Lido tree out as Projects > Survey A > Line 7.\n"
    "--reader-classes adds a feature class per geometry kind the readers produce (ids 5 to 16).\n";

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr, "oxa-test-server: %s\n%s", what.c_str(), kUsage);
  std::exit(2);
}

void remove_own(const std::filesystem::path& dir) {
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace proto = oxa::network::proto;

proto::FeatureAttributeDescription attribute(std::int64_t id, const char* name, proto::AttributeDataType type) {
  proto::FeatureAttributeDescription a;
  a.set_id(id);
  a.set_name(name);
  a.set_type(type);
  return a;
}

// A Profile class whose kinds carry attributes of their own, and a Lido tree
// that starts at the root, for trying the profile import by hand and in the
// page's browser test.
void seed_demo_profiles(oxa::test_server::Store& store) {
  const auto srs = store.srs();
  proto::FeatureClassDescription seismic;
  seismic.set_id(4);
  seismic.set_name("Seismic Profiles");
  seismic.set_type(proto::Profile);
  *seismic.mutable_owner() = store.users().front();
  for (const auto& s : srs)
    if (s.code_name() == "25832") *seismic.mutable_srs() = s;
  seismic.set_coordinatesystem(2);
  *seismic.add_feature_attribute_descriptions() = attribute(40, "Survey", proto::Text);
  const std::pair<const char*, proto::FeatureType> kinds[] = {
      {"line", proto::MultiLine}, {"horizon", proto::MultiLine}, {"wells", proto::PointSet}};
  for (const auto& [name, type] : kinds) {
    auto* sub = seismic.add_subfeatures();
    sub->set_name(name);
    sub->set_feature_type(type);
    sub->set_is_required(sub->name() == "line");
    sub->set_is_position_line(sub->name() == "line");
  }
  auto* line_attributes = seismic.add_sub_feature_attribute_descriptions();
  line_attributes->set_sub_feature_kind("line");
  *line_attributes->add_feature_attribute_descriptions() = attribute(41, "name", proto::Text);
  auto* horizon_attributes = seismic.add_sub_feature_attribute_descriptions();
  horizon_attributes->set_sub_feature_kind("horizon");
  *horizon_attributes->add_feature_attribute_descriptions() = attribute(42, "age", proto::Double);
  store.add_feature_class(seismic);

  proto::LidoElement line7;
  line7.set_id(3);
  line7.mutable_body()->set_label("Line 7");
  line7.mutable_body()->set_owner_id(1);
  store.add_lido_element(line7);

  // Node n shows element n; node 1 is a root node.
  auto& data = oxa::test_server::Services::data(store);
  std::lock_guard lock(data.mutex);
  data.links.clear();
  for (std::int64_t node = 1; node <= 3; ++node) {
    proto::NodeLink link;
    link.set_id(node);
    link.set_ref_id(node);
    link.set_target_type(proto::TargetType_Element);
    link.set_parent_id(node - 1);
    link.set_owner_id(1);
    data.links.push_back(link);
  }
  data.next_link_id = 4;
}

}  // namespace

int main(int argc, char** argv) {
  oxa::test_server::ServerOptions options;
  std::optional<std::filesystem::path> pki_dir;
  std::string version = "3.18.1";
  std::optional<int> compression = 1;
  bool demo_profiles = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--demo-profiles") {
      demo_profiles = true;
      continue;
    }
    if (arg == "--reader-classes") {
      options.reader_classes = true;
      continue;
    }
    if (i + 1 >= argc) usage_error("missing value for " + std::string(arg));
    std::string value = argv[++i];
    if (arg == "--port") {
      auto port = parse_int(value);
      if (!port || *port < 0 || *port > 65535) usage_error("bad port " + value);
      options.port = std::uint16_t(*port);
    } else if (arg == "--address") options.address = value;
    else if (arg == "--pki-dir") pki_dir = value;
    else if (arg == "--cert") options.cert_chain = value;
    else if (arg == "--key") options.private_key = value;
    else if (arg == "--user") options.user = value;
    else if (arg == "--password") options.password = value;
    else if (arg == "--version") version = value;
    else if (arg == "--compression") {
      if (value == "none") compression = 1;
      else if (value == "zstd") compression = 0;
      else if (value == "unimplemented") compression.reset();
      else if (auto n = parse_int(value)) compression = *n;
      else usage_error("bad compression " + value);
    } else usage_error("unknown option " + std::string(arg));
  }
  if (options.cert_chain.empty() != options.private_key.empty()) usage_error("--cert and --key go together");

  // Block the stop signals before the server's threads start, so that only
  // the wait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::filesystem::path ca_file;
  // A folder the server made for itself goes when it stops; one given with
  // --pki-dir stays for the next start.
  std::filesystem::path own_pki_dir;
  if (options.cert_chain.empty()) {
    if (!pki_dir) {
      std::string templ = (std::filesystem::temp_directory_path() / "oxa-test-server-XXXXXX").string();
      if (!mkdtemp(templ.data())) usage_error("cannot make a temporary folder");
      pki_dir = templ;
      own_pki_dir = templ;
    }
    std::filesystem::create_directories(*pki_dir);
    auto pki = oxa::testing::make_test_pki(*pki_dir, "oxa-test-server");
    options.cert_chain = pki.server_cert;
    options.private_key = pki.server_key;
    // The application's certificate picker shows .crt files: the same PEM
    // text under that name, so a first try by hand can pick it.
    ca_file = *pki_dir / "oxa-test-server-ca.crt";
    std::error_code copy_error;
    std::filesystem::copy_file(pki.ca_pem, ca_file, std::filesystem::copy_options::overwrite_existing, copy_error);
    if (copy_error) {
      remove_own(own_pki_dir);
      usage_error("cannot write " + ca_file.string() + ": " + copy_error.message());
    }
  }

  // One line per created feature and per refused call, so that an import
  // tried by hand shows where it arrived (or why not).
  options.on_activity = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  try {
    oxa::test_server::TestServer server(options);
    server.set_version(version);
    server.set_compression(compression);
    if (demo_profiles) seed_demo_profiles(server.store());
    std::printf("listening on %s:%u\n", options.address.c_str(), unsigned(server.port()));
    if (!ca_file.empty()) std::printf("CA certificate: %s\n", ca_file.c_str());
    std::printf("user: %s\n", options.user.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    server.shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "oxa-test-server: %s\n", e.what());
    remove_own(own_pki_dir);
    return 1;
  }
  remove_own(own_pki_dir);
  return 0;
}
