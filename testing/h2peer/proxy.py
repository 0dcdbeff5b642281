#!/usr/bin/python3
"""A loopback proxy for the engine's tests: HTTP CONNECT, SOCKS4/4a and
SOCKS5/5h on one port (told apart by the first byte), optionally behind TLS
(an https proxy). Each accepted tunnel is logged as one JSON line. Prints the
listening port on its first line of output.
"""
import argparse
import json
import socket
import ssl
import struct
import sys
import threading


def log(path, record):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise OSError("closed")
        out += chunk
    return out


def recv_until_nul(s):
    out = b""
    while True:
        c = recv_exact(s, 1)
        if c == b"\0":
            return out
        out += c


def pipe(a, b):
    try:
        while True:
            data = a.recv(1 << 16)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def handle(client, args):
    first = recv_exact(client, 1)
    record = {"event": "tunnel"}
    if first == b"\x04":
        cmd, port = struct.unpack(">BH", recv_exact(client, 3))
        ip = recv_exact(client, 4)
        user = recv_until_nul(client)
        if ip[:3] == b"\0\0\0" and ip[3] != 0:
            host = recv_until_nul(client).decode()
            record["form"] = "socks4a"
        else:
            host = socket.inet_ntoa(ip)
            record["form"] = "socks4"
        record.update(host=host, port=port, user=user.decode())
        target = socket.create_connection((host, port))
        client.sendall(b"\x00\x5a" + b"\0" * 6)
    elif first == b"\x05":
        n = recv_exact(client, 1)[0]
        methods = recv_exact(client, n)
        if args.user is not None:
            if 2 not in methods:
                client.sendall(b"\x05\xff")
                return
            client.sendall(b"\x05\x02")
            recv_exact(client, 1)
            user = recv_exact(client, recv_exact(client, 1)[0]).decode()
            password = recv_exact(client, recv_exact(client, 1)[0]).decode()
            record.update(user=user, password=password)
            if user != args.user or password != args.password:
                client.sendall(b"\x01\x01")
                log(args.log, dict(record, refused=True))
                return
            client.sendall(b"\x01\x00")
        else:
            client.sendall(b"\x05\x00")
        ver, cmd, _, atyp = recv_exact(client, 4)
        if atyp == 1:
            host = socket.inet_ntoa(recv_exact(client, 4))
            record["form"] = "socks5-ipv4"
        elif atyp == 3:
            host = recv_exact(client, recv_exact(client, 1)[0]).decode()
            record["form"] = "socks5-domain"
        else:
            host = socket.inet_ntop(socket.AF_INET6, recv_exact(client, 16))
            record["form"] = "socks5-ipv6"
        port = struct.unpack(">H", recv_exact(client, 2))[0]
        record.update(host=host, port=port)
        target = socket.create_connection((host, port))
        client.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
    else:
        head = first
        while not head.endswith(b"\r\n\r\n"):
            head += recv_exact(client, 1)
        lines = head.decode().split("\r\n")
        method, authority, _ = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        host, _, port = authority.rpartition(":")
        record.update(form="connect", method=method, host=host.strip("[]"), port=int(port),
                      proxy_authorization=headers.get("proxy-authorization"))
        if args.user is not None:
            import base64
            expected = "Basic " + base64.b64encode(("%s:%s" % (args.user, args.password)).encode()).decode()
            if headers.get("proxy-authorization") != expected:
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
                log(args.log, dict(record, refused=True))
                return
        target = socket.create_connection((host.strip("[]"), int(port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    log(args.log, record)
    threading.Thread(target=pipe, args=(target, client), daemon=True).start()
    pipe(client, target)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user")
    ap.add_argument("--password")
    args = ap.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)

    def serve(raw):
        try:
            client = ctx.wrap_socket(raw, server_side=True) if ctx else raw
            handle(client, args)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                raw.close()
            except OSError:
                pass

    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
