// The window's parts that need no display: asset lookup, content types, the
// application context, the access check and the worker pool.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tarnwell/main/assets.hpp"
#include "tarnwell/main/bridge.hpp"
#include "tarnwell/main/context.hpp"
#include "tarnwell/main/permissions.hpp"
#include "tarnwell/main/task_runtime.hpp"

namespace tarnwell {
namespace {

// `size` goes in as the capacity of the buffer and comes out as the length of the compressed
// stream.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  // Drops the unused end of the buffer. Without this the spare bytes would follow the stream, and
  // `brotli_decompress` refuses trailing data.
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class Assets : public ::testing::Test {
 protected:
  // All buffers are compressed before the first entry is built, so `packed_` no longer grows once
  // entries have been made from its elements. The sources stay members and live as long as the
  // table.
  Assets() {
    for (const auto& [key, text] : files_) packed_.push_back(compress(text));
    for (std::size_t i = 0; i < files_.size(); ++i) entries_.push_back({files_[i].first, packed_[i]});
    table_ = AssetTable(entries_);
  }
  const std::vector<std::pair<std::string, std::string>> files_{
      {"/index.html", "<!DOCTYPE html><title>Tarnwell</title>"},
      {"/app.js", "console.log(1);"},
      {"/app.css", "body{}"},
      {"/docs.html", "docs"},
      {"/guide/index.html", "guide"},
      {"/a b.txt", "blank"},
  };
  std::vector<std::vector<std::uint8_t>> packed_;
  std::vector<EmbeddedAsset> entries_;
  AssetTable table_;
};

TEST_F(Assets, PathLookupRules) {
  // An exact match wins; otherwise one trailing slash is ignored, and `.html` or `/index.html` may
  // be appended. Escapes are decoded first, so `/%61pp.css` finds `/app.css`. What still matches
  // nothing gets the start page: `/app.js//` loses one slash, and `/app.js/` is no key. A
  // malformed escape ends there too.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},        {"/app.js", "/app.js"},
      {"/app.js/", "/app.js"},      {"/docs", "/docs.html"},     {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"}, {"/missing.png", "/index.html"}, {"/a%20b.txt", "/a b.txt"},
      {"/%61pp.css", "/app.css"},   {"/bad%zzescape", "/index.html"}, {"/app.js//", "/index.html"},
  };
  for (const auto& [path, key] : cases) {
    EXPECT_EQ(resolve_asset_key(table_, path), std::optional<std::string>(key)) << path;
  }
  // Without a start page in the table there is nothing to fall back on, so the lookup has no
  // result.
  EXPECT_EQ(resolve_asset_key(AssetTable{}, "/"), std::nullopt);
}

TEST_F(Assets, ServedDecompressedWithTheirContentTypes) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"/", "text/html", "<!DOCTYPE html><title>Tarnwell</title>"},
      {"/app.js", "text/javascript", "console.log(1);"},
      {"/app.css", "text/css", "body{}"},
      {"/a%20b.txt", "text/plain", "blank"},
  };
  for (const auto& [path, type, text] : cases) {
    auto served = serve_asset(table_, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->content_type, type);
    EXPECT_EQ(text_of(served->bytes), text);
  }
  // A known extension is enough without content. A name without one is judged by its leading
  // bytes, and with neither the type is the generic binary one.
  const std::uint8_t wasm[] = {0, 'a', 's', 'm', 1, 0, 0, 0};
  EXPECT_EQ(content_type_for("/x.wasm", {}), "application/wasm");
  EXPECT_EQ(content_type_for("/blob", wasm), "application/wasm");
  EXPECT_EQ(content_type_for("/blob", {}), "application/octet-stream");
}

// The long run of one letter compresses to very little, so the output, 200000 + 3 bytes, is far
// larger than its input. Half of the stream is refused rather than returned as a partial text, and
// a single byte after a complete stream is refused as well.
TEST_F(Assets, DamagedCompressedDataIsRefused) {
  std::vector<std::uint8_t> large = compress(std::string(200000, 'x') + "end");
  EXPECT_EQ(brotli_decompress(large)->size(), 200003u);
  std::vector<std::uint8_t> cut(large.begin(), large.begin() + static_cast<long>(large.size() / 2));
  EXPECT_FALSE(brotli_decompress(cut));
  std::vector<std::uint8_t> trailing = large;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing));
}

TEST(Context, TheOneWindowAndTheProductIdentity) {
  const AppContext c = generate_context({});
  // Stops the test here if the list is empty, since the next line takes a reference to its first
  // element.
  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowConfig& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "OXA Tarnwell");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_TRUE(w.resizable && w.decorations && w.visible && w.focus && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.use_https_scheme);
  EXPECT_EQ(c.package.name, "OXA Tarnwell");
  EXPECT_EQ(c.package.version, (SemanticVersion{3, 18, 1, "", ""}));
  EXPECT_EQ(c.package.description, "A standalone app to mass import profiles to OXA");
  EXPECT_EQ(c.package.crate_name, "tarnwell");
  // The title is the product name, a blank and the version text.
  EXPECT_EQ(main_window_title(c), "OXA Tarnwell 3.18.1");
  EXPECT_FALSE(c.config.security.csp);
  EXPECT_FALSE(c.config.bundle.fixed_webview_runtime_folder);
  EXPECT_EQ(c.config.components.at("updater"), (nlohmann::json{{"active", false}}));
  // With both lists empty no component command has a grant, so by the access rules each one is
  // refused until a grant is added.
  EXPECT_TRUE(c.authority.allowed_commands.empty() && c.authority.denied_commands.empty());
  // The icon is opaque in its middle and see-through in its corners.
  EXPECT_EQ(c.window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
  // A pixel has four bytes with alpha last, so index 3 belongs to the first pixel. In the line
  // above, row 16 and column 16 of an icon 32 pixels wide give pixel 528, and 528 * 4 + 3 = 2115.
  EXPECT_EQ(c.window_icon.rgba[3], 0);
}

TEST(Context, SemanticVersionTexts) {
  EXPECT_EQ(parse_semantic_version("3.18.1"), (SemanticVersion{3, 18, 1, "", ""}));
  EXPECT_EQ(to_string(*parse_semantic_version("1.2.3-rc.1+abc")), "1.2.3-rc.1+abc");
  // Refused in turn: no text, a missing part, a fourth part, a leading zero, letters for numbers
  // and an empty part.
  for (const char* bad : {"", "3.18", "3.18.1.0", "03.1.1", "a.b.c", "3..1"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

// An empty optional means that the call may go on; otherwise it holds the text of the refusal.
// Names starting with `plugin:` need a grant, while `log_in` passes even with an empty authority.
TEST(Access, ComponentCommandsNeedAGrantApplicationCommandsPass) {
  AccessAuthority empty;
  const CallOrigin main{"main", "main", "oxa://localhost"};
  EXPECT_EQ(check_access(empty, "log_in", main), std::nullopt);
  EXPECT_EQ(check_access(empty, "plugin:window|set_title", main), "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(check_access(empty, "plugin:dialog|confirm", main), "Command plugin:dialog|confirm not allowed by ACL");

  AccessAuthority granted;
  granted.allowed_commands["plugin:dialog|open"] = {CommandGrant{{"main"}, {"main"}, {}}};
  EXPECT_EQ(check_access(granted, "plugin:dialog|open", main), std::nullopt);
  // The grant names "main", so another caller is refused although the command itself is granted.
  EXPECT_TRUE(check_access(granted, "plugin:dialog|open", {"other", "other", "oxa://localhost"}));
  // The earlier grant is still in place, which shows that a denial outweighs it.
  granted.denied_commands["plugin:dialog|open"] = {CommandGrant{{"main"}, {"main"}, {}}};
  EXPECT_TRUE(check_access(granted, "plugin:dialog|open", main));
}

// Each script must carry its own transport: the HTTP one has the invoke path as a quoted string
// and no trace of the message handler.
TEST(Bridge, ScriptsCarryTheirTransport) {
  const std::string webview = bridge_script_for_webview();
  EXPECT_NE(webview.find("window.webkit.messageHandlers.oxa"), std::string::npos);
  EXPECT_NE(webview.find("__OXA__"), std::string::npos);
  const std::string http = bridge_script_for_http("/tok/invoke");
  EXPECT_NE(http.find(R"("/tok/invoke")"), std::string::npos);
  EXPECT_EQ(http.find("messageHandlers"), std::string::npos);
}

TEST(Bridge, OnlyThePagesOwnOriginIsShown) {
  for (const char* ok : {"oxa://localhost", "oxa://localhost/", "oxa://localhost/index.html", "oxa://localhost/a?b#c"}) {
    EXPECT_TRUE(is_page_address(ok)) << ok;
  }
  for (const char* refused : {"oxa://localhost.example/", "oxa://localhostx/", "oxa://localhost@evil/",
                              "oxa://localhost:8080/", "http://localhost/", "file:///etc/passwd", "about:blank",
                              "OXA://localhost/", ""}) {
    EXPECT_FALSE(is_page_address(refused)) << refused;
  }
}

TEST(TaskRuntime, BlockedTasksDoNotHoldBackNewOnes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  {
    TaskRuntime runtime(8);
    // Three tasks block until the release, so the next one can only run if the pool starts a
    // fourth thread, which its limit of 8 permits.
    for (int i = 0; i < 3; ++i) runtime.spawn([released, &done] { released.wait(); ++done; });
    std::promise<void> ran;
    runtime.spawn([&ran] { ran.set_value(); });
    // The wait is bounded, and the check does not leave the scope when it fails. Leaving before
    // `release.set_value()` would make the pool's destructor wait for tasks that can never finish.
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GE(runtime.thread_count(), 4u);
    release.set_value();
  }
  // The pool has been destroyed by now, so the count shows that its destructor lets started tasks
  // finish.
  EXPECT_EQ(done, 3);
}

// Fifty tasks share at most two threads, so most have to wait. Leaving the scope must run the
// queued ones too and not discard them.
TEST(TaskRuntime, AtTheThreadLimitTasksQueue) {
  std::atomic<int> done{0};
  {
    TaskRuntime runtime(2);
    for (int i = 0; i < 50; ++i) runtime.spawn([&done] { ++done; });
  }
  EXPECT_EQ(done, 50);
}

}  // namespace
}  // namespace tarnwell
