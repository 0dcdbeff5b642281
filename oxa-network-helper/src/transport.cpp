// The TLS transport that lays the engine's records into one buffer per batch
// of writes.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <vector>

#include "transport.hpp"

namespace oxa::network_helper::detail {

// TLS records written by the engine itself. The stream's own write path
// encrypts one record at a time into a small BIO pair, copies it out and
// sends it with a write call of its own. Here one SSL_write lays every record
// of a batch straight into one buffer, which leaves in one socket write.
// Reading stays with the stream; a record that OpenSSL writes while reading
// lands in the same buffer and leaves with the next write.
class RecordBuffer {
 public:
  static BIO* new_bio(std::vector<std::uint8_t>* out) {
    const BIO_METHOD* m = method();
    BIO* bio = m ? BIO_new(m) : nullptr;
    if (!bio) return nullptr;
    BIO_set_data(bio, out);
    BIO_set_init(bio, 1);
    return bio;
  }

 private:
  static const BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "oxa record buffer");
      if (made) {
        BIO_meth_set_write_ex(made, &write_ex);
        BIO_meth_set_ctrl(made, &ctrl);
      }
      return made;
    }();
    return m;
  }
  static int write_ex(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(BIO_get_data(bio));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + len);
    *written = len;
    return 1;
  }
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

// asio's own completion conditions give the socket at most 64 KiB per call,
// so a batch of 256 KiB took four system calls; this one offers the rest.
struct WholeRest {
  std::size_t operator()(const std::error_code& ec, std::size_t) const { return ec ? 0 : std::size_t{1} << 30; }
};

class DirectTlsTransport final : public Transport {
 public:
  using Stream = asio::ssl::stream<tcp::socket>;
  explicit DirectTlsTransport(Stream stream) : stream_(std::move(stream)) {}

  // Without the record buffer (OpenSSL out of memory) the stream's own
  // write path serves.
  void take_writes() {
    SSL* ssl = stream_.native_handle();
    BIO* out = RecordBuffer::new_bio(&pending_);
    if (!out) return;
    own_writes_ = true;
    // Only the write side changes: SSL keeps its reference to the read BIO.
    SSL_set_bio(ssl, SSL_get_rbio(ssl), out);
    // Keeps OpenSSL's record buffer between writes instead of freeing it.
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    pending_.reserve(kInitialRoom);
    sending_.reserve(kInitialRoom);
  }

  void async_read(asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }

  void async_write(asio::const_buffer buffer, Handler handler) override {
    if (!own_writes_) {
      asio::async_write(stream_, buffer, std::move(handler));
      return;
    }
    // With partial writes on (the stream's setting) each call takes one record.
    const auto* data = static_cast<const std::uint8_t*>(buffer.data());
    for (std::size_t done = 0; done < buffer.size();) {
      ERR_clear_error();
      std::size_t written = 0;
      if (SSL_write_ex(stream_.native_handle(), data + done, buffer.size() - done, &written) != 1) {
        const unsigned long e = ERR_get_error();
        std::error_code ec = e != 0 ? std::error_code(int(e), asio::error::get_ssl_category())
                                    : std::error_code(asio::error::connection_aborted);
        asio::post(stream_.get_executor(), [handler = std::move(handler), ec] { handler(ec, 0); });
        return;
      }
      done += written;
    }
    // Records that arrive while these are on their way wait in `pending_`.
    sending_.swap(pending_);
    pending_.clear();
    const std::size_t plain = buffer.size();
    asio::async_write(stream_.next_layer(), asio::buffer(sending_), WholeRest{},
                      [this, plain, handler = std::move(handler)](std::error_code ec, std::size_t) {
                        sending_.clear();
                        handler(ec, ec ? 0 : plain);
                      });
  }

  bool has_pending_output() const override { return !pending_.empty(); }

  void close() override {
    std::error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
  }

 private:
  static constexpr std::size_t kInitialRoom = 288 * 1024;
  // Declared before the stream: the SSL object, which points at `pending_`,
  // goes first.
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> sending_;
  Stream stream_;
  bool own_writes_ = false;
};

std::unique_ptr<Transport> direct_tls_transport(asio::ssl::stream<tcp::socket> stream) {
  auto direct = std::make_unique<DirectTlsTransport>(std::move(stream));
  direct->take_writes();
  return direct;
}

}  // namespace oxa::network_helper::detail
