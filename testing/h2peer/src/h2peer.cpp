/*
 * Makes throwaway certificates with OpenSSL and runs the Python peer scripts as child processes
 * for tests. A test first has the PEM files written, then passes their paths to a peer, whose
 * constructor turns them into command-line arguments. The child reports its port as the first line
 * on standard output, and the constructor blocks until that line arrives. After that the two sides
 * share only the log file, which the child is told to write and the test polls and parses.
 */
#include "oxa/testing/h2peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace oxa::testing {
namespace {

namespace fs = std::filesystem;

#ifndef OXA_H2PEER_DIR
#error "OXA_H2PEER_DIR names the folder of the peer scripts"
#endif

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) fail("EC key");
  return key;
}

// Both certificates go into the context because some values are computed from them: "hash" digests
// the subject's public key, and "keyid" copies the issuer's subject key identifier. The public key
// must therefore be set before this call, and the CA must already carry its identifier when a
// server certificate is made.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("extension");
  // X509_add_ext stores a copy, so the local extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer and issuer_key give a self-signed certificate. names is only read when ca is
// false.
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                  const std::string& names = {}, CertificateValidity validity = {}) {
  CertPtr cert(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  static std::mt19937_64 rng{std::random_device{}()};
  // Dropping two bits keeps the number below 2^62, so the signed conversion can't turn negative.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), std::int64_t(rng() >> 2));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), iss, NID_subject_alt_name, names.c_str());
    add_ext(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), iss, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) fail("sign");
  return cert;
}

void write_pem_cert(const fs::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail("open " + path.string());
  PEM_write_X509(f, cert);
  std::fclose(f);
}

}  // namespace

// validity reaches only the server certificate; the CA keeps the default period, so an expired
// server certificate can be tested under a CA that is still valid.
TestPki make_test_pki(const fs::path& dir, const std::string& prefix, const std::string& server_names,
                      CertificateValidity validity) {
  TestPki pki;
  KeyPtr ca_key = new_key();
  CertPtr ca = make_cert(ca_key.get(), (prefix + " test CA").c_str(), nullptr, nullptr, true);
  KeyPtr server_key = new_key();
  CertPtr server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, server_names, validity);
  pki.ca_pem = dir / (prefix + "-ca.pem");
  pki.ca_der = dir / (prefix + "-ca.der");
  pki.server_cert = dir / (prefix + "-server.pem");
  pki.server_key = dir / (prefix + "-server.key");
  write_pem_cert(pki.ca_pem, ca.get());
  write_pem_cert(pki.server_cert, server.get());
  {
    FILE* f = std::fopen(pki.ca_der.c_str(), "wb");
    i2d_X509_fp(f, ca.get());
    std::fclose(f);
  }
  FILE* f = std::fopen(pki.server_key.c_str(), "wb");
  PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return pki;
}

// Create it on a thread that outlives the child: Linux sends the parent-death signal when the
// creating thread ends, not only the whole process.
ChildProcess::ChildProcess(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe");
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // The peer ends with the test, even when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers inherited from
    // the test; the pipe then closes and the parent reports that nothing was printed.
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and the read loop would never see end
  // of file from a child that dies silently.
  close(fds[1]);
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') first_line_.push_back(c);
  close(fds[0]);
  if (first_line_.empty()) fail("the child process " + args.front() + " printed nothing");
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the child so that no zombie stays behind.
    waitpid(pid_, nullptr, 0);
  }
}

namespace {
const char* after_handshake_name(AfterHandshake after) {
  switch (after) {
    case AfterHandshake::Answer: return "answer";
    case AfterHandshake::Silent: return "silent";
    case AfterHandshake::Settings: return "settings";
  }
  return "answer";
}
}  // namespace

// The members initialise in declaration order, and port_ needs process_ to be running already. If
// the line is no number, std::stoi throws and the destructor of process_ kills the child.
H2Peer::H2Peer(const TestPki& pki, const fs::path& log_file, const std::string& alpn, std::uint32_t max_frame_size,
               AfterHandshake after_handshake)
    : log_(log_file),
      process_({"/usr/bin/python3", std::string(OXA_H2PEER_DIR) + "/h2peer.py", "--cert", pki.server_cert.string(),
                "--key", pki.server_key.string(), "--alpn", alpn, "--log", log_file.string(), "--max-frame-size",
                std::to_string(max_frame_size), "--after-handshake", after_handshake_name(after_handshake)}),
      port_(std::uint16_t(std::stoi(process_.first_line()))) {}

namespace {
std::vector<std::string> proxy_args(const fs::path& log, const LoopbackProxy::Options& o) {
  std::vector<std::string> args{"/usr/bin/python3", std::string(OXA_H2PEER_DIR) + "/proxy.py", "--log", log.string()};
  if (o.tls) args.insert(args.end(), {"--cert", o.tls->server_cert.string(), "--key", o.tls->server_key.string()});
  // A password without a user is dropped.
  if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", o.password});
  return args;
}
}  // namespace

LoopbackProxy::LoopbackProxy(const fs::path& log_file, const Options& options)
    : log_(log_file), process_(proxy_args(log_file, options)),
      port_(std::uint16_t(std::stoi(process_.first_line()))) {}

// Parsing runs without exceptions, so a record caught half written is skipped and turns up on a
// later read once its line is complete.
std::vector<nlohmann::json> read_log(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// The zeroed sin_port asks the kernel for a free port; getsockname must fetch the chosen number
// before the socket closes.
std::uint16_t closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

}  // namespace oxa::testing
