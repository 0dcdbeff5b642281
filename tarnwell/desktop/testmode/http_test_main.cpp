// The program's page and commands over HTTP, for the page's browser tests:
// the embedded page, the same bridge (carried by POST instead of a WebKit
// message handler) and the same dispatcher, on 127.0.0.1 under a random
// token path. Native dialogs answer from the command line or from the
// control requests below; message boxes are recorded.
//
//   oxa-tarnwell-http-test [--port N] [--pick-file PATH] [--pick-folder PATH]
//
// The first line on standard output is the base address
// http://127.0.0.1:PORT/TOKEN/ . Under it:
//   GET  <any page path>      the embedded page (index.html loads the bridge)
//   GET  oxa-bridge.js        the bridge script
//   POST invoke               {"cmd": ..., "args": ...} -> {"ok": v} | {"err": v}
//   POST test/dialogs         {"pick_file": path|null, "pick_folder": path|null}
//   GET  test/messages        the message boxes shown so far, as a JSON array
// Requests outside the token path get 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "oxa/helper/gdal/setup.hpp"
#include "oxa/helper/text.hpp"
#include "tarnwell/helper/shapefile_headers.hpp"
#include "tarnwell/main/bridge.hpp"
#include "tarnwell/main/context.hpp"
#include "tarnwell/main/dispatcher.hpp"
#include "tarnwell/main/embedded_assets.hpp"
#include "tarnwell/main/event_queue.hpp"

namespace {

using namespace tarnwell;
using nlohmann::json;

// 64 MiB, the largest body length a request may declare. read_request checks the declared length
// before it reads the rest of the body.
constexpr std::size_t kMaxRequest = 64 * 1024 * 1024;

// Guards the lines this program writes to standard output. ScriptedDialogs::record takes it while
// its caller already holds the dialogs' own mutex, so code that holds this one must not call into
// the dialogs, or the two locks could deadlock.
std::mutex g_out_mutex;

// Dialogs that return at once with the configured answer. Each call is also written to standard
// output as one JSON line, so a test can follow which dialogs were asked for and with which
// filters. Commands and the control requests reach the object from different threads, hence the
// mutex.
class ScriptedDialogs final : public NativeDialogs {
 public:
  std::optional<std::filesystem::path> pick_file(const FileDialogOptions& options) override {
    std::lock_guard lock(mutex_);
    json filters = json::array();
    for (const auto& f : options.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    record({{"dialog", "pick_file"}, {"filters", filters}});
    return file_;
  }
  std::optional<std::filesystem::path> pick_folder() override {
    std::lock_guard lock(mutex_);
    record({{"dialog", "pick_folder"}});
    return folder_;
  }
  void show_message(const MessageDialogOptions& options) override {
    std::lock_guard lock(mutex_);
    const char* kind = options.kind == MessageKind::Error ? "error" : options.kind == MessageKind::Warning ? "warning" : "info";
    json entry{{"title", options.title}, {"message", options.message}, {"kind", kind}};
    messages_.push_back(entry);
    record({{"dialog", "message"}, {"shown", entry}});
  }

  // Changes just the answers that are named: {"pick_file": null} clears the file and leaves the
  // folder as it was. The contains checks are required, since operator[] on a const json must not
  // be given a missing key.
  void set_answers(const json& answers) {
    std::lock_guard lock(mutex_);
    if (answers.contains("pick_file")) file_ = to_path(answers["pick_file"]);
    if (answers.contains("pick_folder")) folder_ = to_path(answers["pick_folder"]);
  }
  // Takes no lock, as does set_folder: both are for the command line, which main reads before it
  // starts any connection thread.
  void set_file(std::optional<std::filesystem::path> p) { file_ = std::move(p); }
  void set_folder(std::optional<std::filesystem::path> p) { folder_ = std::move(p); }
  // Returns a copy made under the lock, so the caller can serialise it while further messages
  // arrive.
  json messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  // A string becomes a path. Null and every other JSON type become an empty optional, which the
  // pick methods hand back as no choice made.
  static std::optional<std::filesystem::path> to_path(const json& v) {
    if (v.is_string()) return std::filesystem::path(v.get<std::string>());
    return std::nullopt;
  }
  // The dump has no indentation, so each record stays on one line, and endl flushes it at once for
  // a reader on a pipe. Bytes that are not UTF-8 are replaced, where the default handler would
  // throw.
  static void record(const json& line) {
    std::lock_guard lock(g_out_mutex);
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }

  std::mutex mutex_;
  std::optional<std::filesystem::path> file_;
  std::optional<std::filesystem::path> folder_;
  json messages_ = json::array();
};

// Sixteen random bytes written as 32 lower-case hex digits, so the token needs no escaping in a
// URL. getrandom may deliver fewer bytes than asked for, hence the loop.
std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) throw std::runtime_error("no random bytes");
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

// Reads one request from the socket. An empty result stands for a closed connection, a receive
// error, a malformed request line or length, or a size over the limits; serve answers all of these
// with 400.
std::optional<Request> read_request(int fd) {
  std::string data;
  char buf[16384];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
    // The whole buffer is searched again after each receive because the blank line may be split
    // between two of them. The 64 KiB limit below applies while that blank line has not been
    // found.
    header_end = data.find("\r\n\r\n");
    if (data.size() > 64 * 1024 && header_end == std::string::npos) return std::nullopt;
  }
  Request r;
  const std::string head = data.substr(0, header_end);
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // For "POST /t/invoke HTTP/1.1" the spaces are at 4 and 14, so the method is the first 4
  // characters and the path the 14 - 4 - 1 = 9 characters from position 5.
  const auto s1 = line.find(' ');
  const auto s2 = line.find(' ', s1 == std::string::npos ? 0 : s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) return std::nullopt;
  r.method = line.substr(0, s1);
  r.path = line.substr(s1 + 1, s2 - s1 - 1);
  std::size_t length = 0;
  std::size_t pos = line_end;
  // pos stands on the CRLF that ends the previous line, so each field starts at pos + 2. The last
  // field has no CRLF after it within head and runs to its end. Without a Content-Length the
  // length stays 0 and the body is empty; if the field is repeated, the last one counts.
  while (pos != std::string::npos && pos < head.size()) {
    const auto next = head.find("\r\n", pos + 2);
    std::string field = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = field.find(':');
    if (colon != std::string::npos) {
      if (oxa::helper::equals_ignoring_case(std::string_view(field).substr(0, colon), "content-length")) {
        try {
          length = std::stoull(field.substr(colon + 1));
        } catch (...) {
          return std::nullopt;
        }
      }
    }
    pos = next;
  }
  if (length > kMaxRequest) return std::nullopt;
  // The receives above may already have taken in part of the body, so what follows the four bytes
  // of the blank line is kept as its start.
  r.body = data.substr(header_end + 4);
  while (r.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    r.body.append(buf, static_cast<std::size_t>(n));
  }
  // Drops whatever was received beyond the declared length.
  r.body.resize(length);
  return r;
}

// send may accept only part of the data, so the rest is offered again. An error ends the sending
// without a report, since there is no one left to tell. MSG_NOSIGNAL turns a closed peer into such
// an error instead of SIGPIPE.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void respond(int fd, int status, std::string_view reason, std::string_view type, std::string_view body) {
  send_all(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
                           "Connection: close\r\n\r\n",
                           status, reason, type, body.size()));
  send_all(fd, body);
}

// The page's document with the bridge loaded ahead of the page's own scripts.
std::string with_bridge(std::string html, const std::string& script_path) {
  const std::string tag = fmt::format("<script src=\"{}\"></script>", script_path);
  // The tag goes before the first script, so the bridge has run when the page's own code starts. A
  // page without scripts gets it at the end of its head, and one without either gets it at the
  // very front.
  auto at = html.find("<script");
  if (at == std::string::npos) at = html.find("</head>");
  if (at == std::string::npos) return tag + html;
  html.insert(at, tag);
  return html;
}

// What the connection threads share. The pointers are not owned: main holds the objects and, once
// it accepts connections, never returns. main fills in all fields before the first accept, and
// serve and invoke assign none of them.
struct Server {
  std::string token;
  std::string origin;
  AppContext context;
  CommandServices* services;
  ScriptedDialogs* dialogs;
  EventQueue* loop;
  std::string bridge;

  void serve(int fd) {
    auto request = read_request(fd);
    if (!request) {
      respond(fd, 400, "Bad Request", "text/plain", "bad request");
      return;
    }
    std::string path = request->path.substr(0, request->path.find('?'));
    const std::string prefix = "/" + token;
    // The prefix must be the whole path or be followed by a slash, so a path that merely begins
    // with the token's characters gets 404. After this, rest is empty or starts with "/".
    if (!(path == prefix || path.starts_with(prefix + "/"))) {
      respond(fd, 404, "Not Found", "text/plain", "not found");
      return;
    }
    const std::string rest = path.substr(prefix.size());
    if (request->method == "POST" && rest == "/invoke") return invoke(fd, request->body);
    if (request->method == "POST" && rest == "/test/dialogs") {
      // Parsing without exceptions yields a discarded value for bad JSON, which is not an object
      // either, so one check covers both cases.
      const json answers = json::parse(request->body, nullptr, false);
      if (!answers.is_object()) return respond(fd, 400, "Bad Request", "text/plain", "expected an object");
      dialogs->set_answers(answers);
      return respond(fd, 200, "OK", "application/json", "null");
    }
    if (request->method == "GET" && rest == "/test/messages") {
      return respond(fd, 200, "OK", "application/json", dialogs->messages().dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (request->method != "GET" && request->method != "HEAD") {
      return respond(fd, 405, "Method Not Allowed", "text/plain", "method not allowed");
    }
    if (rest == "/oxa-bridge.js") return respond(fd, 200, "OK", "text/javascript", bridge);
    auto asset = serve_asset(context.assets, rest);
    if (!asset) return respond(fd, 404, "Not Found", "text/plain", "not found");
    std::string body(asset->bytes.begin(), asset->bytes.end());
    // The key of the asset that was found decides, not the requested path, so any path that
    // resolves to the index page gets the bridge.
    if (asset->key == "/index.html") body = with_bridge(std::move(body), prefix + "/oxa-bridge.js");
    respond(fd, 200, "OK", asset->content_type, body);
  }

  // Blocks the connection's thread until the command has replied. A body that does not parse is
  // rejected through the same reply, so it also comes back with status 200 and the envelope alone
  // tells success from failure. The promise is shared because the reply is copied into the posted
  // call.
  void invoke(int fd, const std::string& body) {
    auto outcome = std::make_shared<std::promise<ReplyOutcome>>();
    auto answer = outcome->get_future();
    CommandReply reply([outcome](ReplyOutcome o) { outcome->set_value(std::move(o)); });
    auto message = parse_page_message(body);
    if (!message) {
      reply.reject_text(message.error());
    } else {
      // Calls are dispatched on the event loop, one after another, as in the window.
      loop->post([this, m = std::move(*message), reply]() mutable {
        handle_page_call({std::move(m.cmd), std::move(m.args), reply}, {"main", "main", origin}, context.authority,
                         invoke_handler, *services);
      });
    }
    respond(fd, 200, "OK", "application/json", reply_envelope(answer.get()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  // send_all already suppresses the signal for sockets; this covers other writes, such as standard
  // output after its reader has gone.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken by one thread, which removes the PROJ data
  // folder before the process ends; every other thread inherits the mask.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // Has to come before setup_gdal and the first thread, because a thread takes over the mask in
  // force when it is created.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  auto proj_data = oxa::helper::gdal::setup_gdal();
  if (!proj_data) {
    std::cerr << "Failed to setup gdal: " << proj_data.error().format() << std::endl;
    return 101;
  }
  std::thread([&ending, &proj_data] {
    int signal = 0;
    sigwait(&ending, &signal);
    // _Exit runs no destructors and flushes no streams, so both are done by hand first.
    proj_data->reset();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
  auto dialogs = std::make_unique<ScriptedDialogs>();
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so an argument in last place is reported as missing one,
    // whatever its name.
    if (i + 1 >= argc) {
      std::cerr << "missing value after " << arg << "\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--pick-file") {
      dialogs->set_file(value);
    } else if (arg == "--pick-folder") {
      dialogs->set_folder(value);
    } else if (arg == "--port") {
      port = std::stoi(value);
    } else {
      std::cerr << "unknown option " << arg << "\n";
      return 2;
    }
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    std::cerr << "cannot listen on 127.0.0.1: " << std::strerror(errno) << "\n";
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // With port 0, the default, the system picks a free port, so the real number is read back for
  // the origin and the printed address.
  port = ntohs(address.sin_port);

  auto states = std::make_unique<ApplicationStates>();
  auto connector = make_oxa_connector();
  auto protector = make_default_password_protector();
  std::unique_ptr<ShapefileHeaderReader> headers = make_gdal_shapefile_header_reader();
  auto tasks = std::make_unique<TaskRuntime>();
  auto loop = std::make_unique<EventQueue>();
  EventQueue* loop_ptr = loop.get();
  auto services = std::make_unique<CommandServices>(CommandServices{
      *states, *connector, *protector, *headers, *dialogs, *tasks,
      [loop_ptr](std::function<void()> fn) { loop_ptr->post(std::move(fn)); }, std::cout});

  auto server = std::make_unique<Server>();
  server->token = random_token();
  server->origin = fmt::format("http://127.0.0.1:{}", port);
  server->context = generate_context(embedded_assets());
  server->services = services.get();
  server->dialogs = dialogs.get();
  server->loop = loop_ptr;
  // Must follow the token's assignment and agree with the "/invoke" path that serve recognises
  // under the same prefix.
  server->bridge = bridge_script_for_http("/" + server->token + "/invoke");
  {
    std::lock_guard lock(g_out_mutex);
    // Printed after listen, so a client that reads this line can connect at once; its connection
    // waits in the backlog until accept.
    std::cout << fmt::format("{}/{}/", server->origin, server->token) << std::endl;
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One thread for each connection, because invoke may wait long for its command while other
    // requests, such as new dialog answers, still have to be served. The thread closes the socket,
    // which ends the response.
    std::thread([s = server.get(), fd] {
      s->serve(fd);
      ::close(fd);
    }).detach();
  }
}
