#!/usr/bin/python3
"""An HTTP/2 server that misbehaves on purpose, for the client's tests.

usage: h2_faults.py PORT [CERT KEY]
  h2c with prior knowledge, or TLS with ALPN h2 given a certificate and key.
Paths: /ok answers "ok"; /rst resets its stream; /silent never answers; /protocol sends a
frame on stream 0 that HTTP/2 forbids; /goaway answers on the first connection, then sends
GOAWAY naming that stream last and drops the others (later connections answer them);
this once per server.
On SIGTERM it prints "connections N read R written W" (bytes on the sockets) and exits.
Request bodies are never acknowledged with WINDOW_UPDATE: a body larger than the first
window (64 KiB) stalls, as with a server that stopped reading.
"""
import signal
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.settings

args = sys.argv[1:]
port = int(args[0])
tls = None
if len(args) >= 3:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args[1], args[2])
    tls.set_alpn_protocols(["h2"])

lock = threading.Lock()
goaway_sent = threading.Event()  # once per server: later connections answer /goaway
totals = {"connections": 0, "read": 0, "written": 0}


def count(key, n):
    with lock:
        totals[key] += n


def serve(sock, number):
    config = h2.config.H2Configuration(client_side=False, validate_inbound_headers=False)
    conn = h2.connection.H2Connection(config=config)
    settings = {h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100}
    conn.local_settings = h2.settings.Settings(client=False, initial_values=settings)
    gone = False

    def send(data):
        if data:
            sock.sendall(data)
            count("written", len(data))

    paths = {}
    try:
        started = False
        while True:
            data = sock.recv(65536)
            if not data:
                break
            count("read", len(data))
            # The server's preface after the client's: a probe that sends nothing gets nothing.
            if not started:
                started = True
                conn.initiate_connection()
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    headers = dict((k.decode() if isinstance(k, bytes) else k,
                                    v.decode() if isinstance(v, bytes) else v)
                                   for k, v in event.headers)
                    path = headers.get(":path", "/")
                    sid = event.stream_id
                    paths[sid] = path
                    if gone:
                        continue
                    if path.startswith("/rst"):
                        conn.reset_stream(sid, error_code=2)
                    elif path.startswith("/silent"):
                        pass
                    elif path.startswith("/protocol"):
                        send(conn.data_to_send())
                        # DATA on stream 0: a connection error for the client.
                        send(b"\x00\x00\x01\x00\x00\x00\x00\x00\x00x")
                        continue
                    elif path.startswith("/goaway") and not goaway_sent.is_set():
                        body = b"ok"
                        conn.send_headers(sid, [(":status", "200"),
                                                ("content-length", str(len(body)))])
                        conn.send_data(sid, body, end_stream=True)
                        send(conn.data_to_send())
                        # Frames written by hand: the library would refuse later streams itself.
                        goaway = (b"\x00\x00\x08\x07\x00\x00\x00\x00\x00" +
                                  sid.to_bytes(4, "big") + b"\x00\x00\x00\x00")
                        send(goaway)
                        goaway_sent.set()
                        gone = True
                        continue
                elif isinstance(event, h2.events.StreamEnded) and not gone:
                    path = paths.get(event.stream_id, "/")
                    if not path.startswith(("/rst", "/silent", "/protocol")):
                        try:
                            body = b"ok"
                            conn.send_headers(event.stream_id,
                                              [(":status", "200"),
                                               ("content-length", str(len(body)))])
                            conn.send_data(event.stream_id, body, end_stream=True)
                        except Exception:
                            pass
            if not gone:
                send(conn.data_to_send())
    except (OSError, h2.exceptions.ProtocolError):
        pass
    finally:
        sock.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(128)

    def stop(*_):
        with lock:
            print("connections %d read %d written %d" %
                  (totals["connections"], totals["read"], totals["written"]), flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    while True:
        sock, _ = listener.accept()
        if tls is not None:
            try:
                sock = tls.wrap_socket(sock, server_side=True)
            except (OSError, ssl.SSLError):
                sock.close()
                continue
        with lock:
            totals["connections"] += 1
            number = totals["connections"]
        threading.Thread(target=serve, args=(sock, number), daemon=True).start()


main()
