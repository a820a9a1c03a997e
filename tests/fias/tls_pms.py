#!/usr/bin/env python3
"""The PMS's end of a FIAS link over TLS, played with Python's ssl module.

listen:  the PMS listens on --port (the lock side's PmsAddress names it)
         and asks the lock side for a certificate of --ca.
connect: the PMS connects to the lock side's ListenPort on --port and
         checks that its certificate of --ca names --server-name.
Either way it presents --cert/--key, does the link's handshake, sends one
key record and prints the answer. Exit 0: an answer; 2: no answer;
3: the TLS handshake failed (its reason on standard error).
"""
import argparse
import socket
import ssl
import sys
import time

STX, ETX = b"\x02", b"\x03"


def records(conn, deadline):
    """Each record's text, as it comes, until the link closes or time runs out."""
    buffer = b""
    while time.monotonic() < deadline:
        while STX in buffer and ETX in buffer[buffer.index(STX):]:
            start = buffer.index(STX)
            end = buffer.index(ETX, start)
            text = buffer[start + 1:end].decode("utf-8")
            buffer = buffer[end + 1:]
            print("<", text, file=sys.stderr, flush=True)
            yield text
        conn.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = conn.recv(4096)
        except (socket.timeout, TimeoutError):
            return
        if not chunk:
            return
        buffer += chunk


def send(conn, text):
    print(">", text, file=sys.stderr, flush=True)
    conn.sendall(STX + text.encode("utf-8") + ETX)


def converse(conn, record, timeout):
    send(conn, time.strftime("LS|DA%y%m%d|TI%H%M%S|"))
    answer_type = "KZ" if record.startswith("KZ|") else "KA"
    sent = False
    for text in records(conn, time.monotonic() + timeout):
        kind = text.split("|", 1)[0]
        if kind == "LS":
            send(conn, "LA|")
        elif kind == "LA" and not sent:
            send(conn, "LA|")
            send(conn, record)
            sent = True
        elif sent and kind == answer_type:
            print(text, flush=True)
            send(conn, "LE|")
            return 0
    return 2


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--role", choices=["listen", "connect"], required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca", required=True)
    p.add_argument("--server-name", default="desk1")
    p.add_argument("--record", required=True)
    p.add_argument("--timeout", type=float, default=30)
    a = p.parse_args()

    if a.role == "listen":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.verify_mode = ssl.CERT_REQUIRED
    else:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = True
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_verify_locations(a.ca)
    if a.cert:
        context.load_cert_chain(a.cert, a.key)

    try:
        if a.role == "listen":
            listener = socket.create_server(("127.0.0.1", a.port))
            listener.settimeout(a.timeout)
            print("listening", flush=True)
            raw, _ = listener.accept()
            conn = context.wrap_socket(raw, server_side=True)
        else:
            raw = socket.create_connection(("127.0.0.1", a.port), timeout=a.timeout)
            conn = context.wrap_socket(raw, server_hostname=a.server_name)
        # Under TLS 1.3 a refused client certificate shows at the first read.
        conn.settimeout(a.timeout)
    except (ssl.SSLError, ConnectionError) as e:
        print("handshake failed:", e, file=sys.stderr, flush=True)
        return 3
    try:
        return converse(conn, a.record, a.timeout)
    except (ssl.SSLError, ConnectionError) as e:
        print("handshake failed:", e, file=sys.stderr, flush=True)
        return 3


if __name__ == "__main__":
    sys.exit(main())
