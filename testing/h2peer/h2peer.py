#!/usr/bin/python3
"""A scriptable gRPC-over-HTTP/2 peer for the engine's integration tests.

Each request picks its behaviour through request headers (x-peer-mode and
friends, see handle_headers). Every request and every stream reset is written
as one JSON line to the log file, so tests can check what the peer saw.
Prints the listening port on its first line of output.
"""
import argparse
import hashlib
import json
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.settings
import zstandard

LOG_LOCK = threading.Lock()
SLOW_TICK = 0.02  # seconds between the window updates of a slowly read stream
ATTEMPTS = {}
ATTEMPTS_LOCK = threading.Lock()


def log(path, record):
    with LOG_LOCK:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def frame(payload, compress):
    if compress:
        payload = zstandard.ZstdCompressor(level=1).compress(payload)
    return struct.pack(">BI", 1 if compress else 0, len(payload)) + payload


def parse_messages(body, compressed_ok, flags=None):
    out = []
    i = 0
    while i + 5 <= len(body):
        flag, length = struct.unpack(">BI", body[i:i + 5])
        payload = bytes(body[i + 5:i + 5 + length])
        if flag & 1:
            payload = zstandard.ZstdDecompressor().decompress(payload, max_output_size=64 << 20)
        out.append(payload)
        if flags is not None:
            flags.append(flag & 1)
        i += 5 + length
    return out, len(body) - i


def digest(body):
    """The decoded messages in order: how many, how many came compressed, and a hash of them all."""
    # The text stays below 128 bytes, so its length is a one-byte varint.
    flags = []
    messages, _ = parse_messages(body, True, flags)
    h = hashlib.sha256()
    for m in messages:
        h.update(struct.pack(">I", len(m)) + m)
    text = ("count=%d compressed=%d sha256=%s" % (len(messages), sum(flags), h.hexdigest())).encode()
    # As the text (field 1) of a protobuf message, so a typed client reads it.
    return b"\x0a" + bytes([len(text)]) + text


class Stream:
    def __init__(self, sid, headers):
        self.sid = sid
        self.headers = headers
        self.body = bytearray()
        self.mode = "echo"
        self.done = False
        self.attempt = 0
        self.largest_data_frame = 0


class PeerConnection:
    def __init__(self, sock, args):
        self.sock = sock
        self.args = args
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8",
                                            validate_inbound_headers=False))
        self.streams = {}
        self.outbound = {}  # sid -> [bytearray, trailers or None]
        self.frozen = False
        # Streams read slowly (x-peer-read-slowly: bytes per tick): sid ->
        # [bytes received and not yet acknowledged, bytes acknowledged per tick].
        self.slow = {}
        self.last_tick = time.monotonic()

    def run(self):
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20,
                                   h2.settings.SettingCodes.MAX_FRAME_SIZE: self.args.max_frame_size})
        self.conn.increment_flow_control_window(16 << 20)
        self.flush()
        try:
            while True:
                self.sock.settimeout(SLOW_TICK if self.slow else None)
                try:
                    data = self.sock.recv(1 << 16)
                except socket.timeout:
                    data = None
                if data == b"":
                    return
                for ev in self.conn.receive_data(data) if data else []:
                    self.handle(ev)
                    if self.frozen:
                        # Stop answering anything, pings included.
                        time.sleep(60)
                        return
                self.read_slowly()
                self.pump()
                self.flush()
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
            return
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def handle(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            st = Stream(ev.stream_id, dict(ev.headers))
            self.streams[ev.stream_id] = st
            self.handle_headers(st)
        elif isinstance(ev, h2.events.DataReceived):
            st = self.streams.get(ev.stream_id)
            # "stop-reading" opens no window again: the client's send window fills
            # while pings are still answered.
            rate = st.headers.get("x-peer-read-slowly") if st is not None else None
            if rate is not None:
                self.slow.setdefault(ev.stream_id, [0, int(rate)])[0] += ev.flow_controlled_length
            elif st is None or st.mode != "stop-reading":
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            if st is not None and not st.done:
                st.body.extend(ev.data)
                st.largest_data_frame = max(st.largest_data_frame, ev.flow_controlled_length)
        elif isinstance(ev, h2.events.StreamEnded):
            st = self.streams.get(ev.stream_id)
            if st is not None and not st.done:
                self.handle_end(st)
        elif isinstance(ev, h2.events.StreamReset):
            st = self.streams.get(ev.stream_id)
            log(self.args.log, {"event": "reset", "path": st.headers.get(":path") if st else None,
                                "code": int(ev.error_code), "received_bytes": len(st.body) if st else 0})
            self.outbound.pop(ev.stream_id, None)

    def record(self, st, complete):
        messages, rest = parse_messages(st.body, True) if complete else ([], 0)
        log(self.args.log, {
            "event": "request", "path": st.headers.get(":path"), "attempt": st.attempt,
            "mode": st.mode, "complete": complete,
            "headers": {k: v for k, v in st.headers.items()},
            "messages": len(messages), "bytes": sum(len(m) for m in messages), "raw_bytes": len(st.body),
            "leftover": rest, "largest_data_frame": st.largest_data_frame,
        })
        return messages

    def reply_head(self, st, end=False, extra=()):
        h = [(":status", st.headers.get("x-peer-http", "200")), ("content-type", "application/grpc")]
        if st.headers.get("x-peer-reply-zstd") == "1":
            h.append(("grpc-encoding", "zstd"))
        sid_hex = st.headers.get("x-peer-session-id-hex")
        if sid_hex is not None:
            h.append(("session_id", bytes.fromhex(sid_hex).decode("latin-1")))
        h.extend(extra)
        self.conn.send_headers(st.sid, h, end_stream=end)

    def status_headers(self, st):
        code = st.headers.get("x-peer-status", "0")
        msg = st.headers.get("x-peer-message", "")
        out = [("grpc-status", code)]
        if msg:
            out.append(("grpc-message", urllib.parse.quote(msg, safe=" !\"#$&'()*+,-./:;<=>?@[\\]^_`{|}~")))
        return out

    def handle_headers(self, st):
        key = (st.headers.get(":path"), st.headers.get("x-peer-key", ""))
        with ATTEMPTS_LOCK:
            ATTEMPTS[key] = ATTEMPTS.get(key, 0) + 1
            st.attempt = ATTEMPTS[key]
        st.mode = st.headers.get("x-peer-mode", "echo")
        first = st.headers.get("x-peer-first")
        if first and st.attempt <= int(st.headers.get("x-peer-first-count", "1")):
            st.mode = first
        mode = st.mode
        if mode == "invalid-session":
            st.done = True
            self.record(st, False)
            self.reply_head(st, end=True, extra=[("grpc-status", "16"), ("grpc-message", "Invalid session")])
        elif mode == "invalid-session-open":
            # The status in a head that leaves the stream open.
            st.done = True
            self.record(st, False)
            self.reply_head(st, extra=[("grpc-status", "16"), ("grpc-message", "Invalid session")])
        elif mode == "trailers-only":
            st.done = True
            self.record(st, False)
            self.reply_head(st, end=True, extra=self.status_headers(st))
        elif mode == "early-error":
            st.done = True
            self.record(st, False)
            self.reply_head(st)
            self.conn.send_headers(st.sid, self.status_headers(st), end_stream=True)
        elif mode == "http":
            st.done = True
            self.record(st, False)
            self.conn.send_headers(st.sid, [(":status", st.headers.get("x-peer-http", "503"))], end_stream=True)
        elif mode == "drop":
            self.record(st, False)
            self.sock.shutdown(socket.SHUT_RDWR)
            raise OSError("dropped")
        elif mode == "freeze":
            self.record(st, False)
            self.frozen = True
        elif mode == "hold":
            self.reply_head(st)

    def handle_end(self, st):
        st.done = True
        messages = self.record(st, True)
        mode = st.mode
        compress = st.headers.get("x-peer-reply-zstd") == "1"
        if mode == "hold":
            return
        if mode == "drop-after-body":
            self.sock.shutdown(socket.SHUT_RDWR)
            raise OSError("dropped")
        payloads = []
        if mode == "echo":
            payloads = messages
        elif mode == "summary":
            payloads = [("count=%d bytes=%d" % (len(messages), sum(len(m) for m in messages))).encode()]
        elif mode == "digest":
            payloads = [digest(st.body)]
        elif mode == "big":
            size = int(st.headers.get("x-peer-size", "0"))
            payloads = [bytes((i * 7) & 0xFF for i in range(256)) * (size // 256) + b"x" * (size % 256)]
        elif mode == "stream":
            payloads = [("item-%d" % i).encode() for i in range(int(st.headers.get("x-peer-count", "0")))]
        elif mode == "no-message":
            payloads = []
        elif mode == "two-messages":
            payloads = [b"first", b"second"]
        self.reply_head(st)
        data = bytearray()
        for p in payloads:
            data += frame(p, compress)
        endless = None
        if mode == "endless":
            # The request's own messages, again and again, until the client resets the stream.
            endless = b"".join(frame(m, compress) for m in messages) or frame(b"", compress)
        self.outbound[st.sid] = [data, self.status_headers(st), endless]
        self.pump()

    def read_slowly(self):
        """Opens the window of the slowly read streams by their rate once per tick, so the
        client's window is all but always full and yet the stream goes on."""
        now = time.monotonic()
        if not self.slow or now - self.last_tick < SLOW_TICK:
            return
        self.last_tick = now
        for sid in list(self.slow):
            pending, rate = self.slow[sid]
            n = min(pending, rate)
            self.conn.acknowledge_received_data(n, sid)
            self.slow[sid][0] -= n
            if self.slow[sid][0] == 0:
                del self.slow[sid]

    def pump(self):
        for sid in list(self.outbound):
            data, trailers, endless = self.outbound[sid]
            while True:
                if not data and endless is not None:
                    while len(data) < 65536:
                        data += endless
                if not data:
                    break
                window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
                if window <= 0:
                    break
                chunk = bytes(data[:window])
                del data[:window]
                self.conn.send_data(sid, chunk)
            if not data and endless is None:
                self.conn.send_headers(sid, trailers, end_stream=True)
                del self.outbound[sid]
        self.flush()


def stay_silent(sock, args, send_settings):
    """Completes nothing of HTTP/2: sends the peer's SETTINGS frame at most, then
    reads and drops what the client sends, answering nothing (pings
    included), until the client closes. Logs the connection when it ends."""
    received = 0
    try:
        if send_settings:
            conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
            conn.initiate_connection()
            sock.sendall(conn.data_to_send())
        while True:
            data = sock.recv(1 << 16)
            if not data:
                break
            received += len(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        sock.close()
    log(args.log, {"event": "silent-connection", "settings_sent": send_settings, "received_bytes": received})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--alpn", default="h2")
    ap.add_argument("--log", required=True)
    # The largest DATA frame the peer takes (SETTINGS_MAX_FRAME_SIZE).
    ap.add_argument("--max-frame-size", type=int, default=16384)
    # What follows a completed TLS handshake (ALPN h2) on every connection:
    # "answer" as scripted by each request's headers, "silent" sends nothing,
    # "settings" only its SETTINGS frame.
    ap.add_argument("--after-handshake", choices=["answer", "silent", "settings"], default="answer")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols([args.alpn])

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)

    def serve(raw):
        if args.alpn == "h2c":
            # HTTP/2 straight on the socket, without TLS.
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            PeerConnection(raw, args).run()
            return
        try:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            tls = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        if tls.selected_alpn_protocol() != "h2":
            # Speak nothing: the client must refuse the connection on its own.
            time.sleep(2)
            tls.close()
            return
        if args.after_handshake != "answer":
            stay_silent(tls, args, args.after_handshake == "settings")
            return
        PeerConnection(tls, args).run()

    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
