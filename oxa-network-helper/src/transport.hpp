#pragma once
// The byte transports a connection runs on: a socket or a TLS stream, nested
// in the TLS of an https proxy where the route has one.
#include <functional>
#include <memory>
#include <system_error>

#include <asio.hpp>
#include <asio/ssl.hpp>

namespace oxa::network_helper::detail {

using asio::ip::tcp;

class Transport {
 public:
  using Handler = std::function<void(std::error_code, std::size_t)>;
  virtual ~Transport() = default;
  virtual void async_read(asio::mutable_buffer buffer, Handler handler) = 0;
  virtual void async_write(asio::const_buffer buffer, Handler handler) = 0;
  virtual void close() = 0;
  // Bytes the transport must still send of its own accord (a TLS reply to
  // something read); the connection sends them with its next write.
  virtual bool has_pending_output() const { return false; }
};

inline tcp::socket& lowest_layer(tcp::socket& s) { return s; }
template <class S>
tcp::socket& lowest_layer(asio::ssl::stream<S>& s) {
  return lowest_layer(s.next_layer());
}

template <class S>
class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(S stream) : stream_(std::move(stream)) {}
  void async_read(asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void async_write(asio::const_buffer buffer, Handler handler) override {
    asio::async_write(stream_, buffer, std::move(handler));
  }
  void close() override {
    std::error_code ignored;
    lowest_layer(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    lowest_layer(stream_).close(ignored);
  }

 private:
  S stream_;
};

// Moves a connected stream into the transport that writes its records itself.
std::unique_ptr<Transport> direct_tls_transport(asio::ssl::stream<tcp::socket> stream);

}  // namespace oxa::network_helper::detail
