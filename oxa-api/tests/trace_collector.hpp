/*
 * Runs a gRPC server inside the test process, on a loopback port that the system picks, and stores
 * a copy of what arrives. Export runs on the server's threads: it appends to the shared list under
 * the mutex and signals the condition variable. The test thread takes its results from
 * wait_for_spans, which returns a copy made under the same mutex.
 */
#pragma once
// A trace collector for the tests: the OTLP trace service over cleartext
// HTTP/2 (gRPC C++), keeping every Export request with its headers.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "otlp_trace_service.grpc.pb.h"

namespace oxa::api::test {

namespace otlp = opentelemetry::proto::collector::trace::v1;

class TraceCollector final : public otlp::TraceService::Service {
 public:
  struct Received {
    otlp::ExportTraceServiceRequest request;
    std::multimap<std::string, std::string> headers;
  };

  TraceCollector() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    // BuildAndStart writes the chosen port into port_, so port() has a meaning from here on.
    server_ = builder.BuildAndStart();
  }
  ~TraceCollector() override { server_->Shutdown(std::chrono::system_clock::now()); }

  int port() const { return port_; }

  grpc::Status Export(grpc::ServerContext* context, const otlp::ExportTraceServiceRequest* request,
                      otlp::ExportTraceServiceResponse*) override {
    Received r{*request, {}};
    // The metadata refers to memory of the call, so it is copied into strings; a multimap keeps
    // repeated keys.
    for (const auto& [k, v] : context->client_metadata()) r.headers.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(r));
    changed_.notify_all();
    return grpc::Status::OK;
  }

  // Waits until the received requests hold at least `spans` spans, or the time is up.
  std::vector<Received> wait_for_spans(std::size_t spans, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so earlier spans count; after a timeout the result
    // may hold fewer.
    changed_.wait_for(lock, limit, [&] { return count_spans() >= spans; });
    return received_;
  }

 private:
  // The caller must hold mutex_.
  std::size_t count_spans() const {
    std::size_t n = 0;
    for (const auto& r : received_)
      for (const auto& rs : r.request.resource_spans())
        for (const auto& ss : rs.scope_spans()) n += std::size_t(ss.spans_size());
    return n;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
};

}  // namespace oxa::api::test
