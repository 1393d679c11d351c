"""Control clients that misbehave at the byte level, on plain sockets (the standard library only),
so a test can run them as another user of the machine. Prints one JSON line per finding.

Usage: python3 raw_peer.py MODE PORT ...
  wide PORT COUNT
      COUNT connections each read their Hello and send one Identify of about 1 MiB holding an
      array of empty objects, all at once; prints "sending" once every send has begun, then one
      "answered" line per connection: the close code and reason it got (0 and "" when the
      connection ended without a close frame) and the milliseconds since its send began.
  unmasked PORT CLIENTS CONNECTIONS
      CLIENTS threads each open CONNECTIONS connections one after another; each upgrades and
      sends one unmasked frame, then waits for the end. Prints "flooded" with the count of frames
      sent and of connections that ended before their upgrade.
  pings PORT COUNT SECONDS
      COUNT connections each read their Hello, then send 64 KiB pings for as long as the server
      takes them and never read again. Prints "ended" with the milliseconds from the Hello to the
      end of each connection the server ended within SECONDS, "open" for the others.
"""
import json
import select
import socket
import sys
import threading
import time

UPGRADE = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
PING_BYTES = 65536


def emit(**record):
    print(json.dumps(record), flush=True)


def now_ms():
    return time.monotonic() * 1000.0


def frame(first_byte, payload, masked=True):
    """A client frame; masked with the key 0, which leaves the payload as it is."""
    mask_bit = 0x80 if masked else 0
    length = len(payload)
    if length < 126:
        head = bytes([first_byte, mask_bit | length])
    elif length <= 0xFFFF:
        head = bytes([first_byte, mask_bit | 126]) + length.to_bytes(2, "big")
    else:
        head = bytes([first_byte, mask_bit | 127]) + length.to_bytes(8, "big")
    return head + (b"\0\0\0\0" if masked else b"") + payload


def wide_identify(size=1_048_576):
    head, tail = b'{"op":1,"d":{"rpcVersion":1,"a":[', b"{}]}}"
    return head + b"{}," * ((size - len(head) - len(tail)) // 3) + tail


class Reader:
    """Reads one connection's HTTP reply and server frames."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def fill(self, count, deadline):
        while len(self.buffer) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return False
            if not chunk:
                return False
            self.buffer += chunk
        return True

    def head(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buffer:
            if not self.fill(len(self.buffer) + 1, deadline):
                return b""
        end = self.buffer.index(b"\r\n\r\n") + 4
        head, self.buffer = self.buffer[:end], self.buffer[end:]
        return head

    def frame(self, timeout=10.0):
        """The next frame as (opcode, payload), or None at the end or on time-out."""
        deadline = time.monotonic() + timeout
        if not self.fill(2, deadline):
            return None
        length, header = self.buffer[1] & 0x7F, 2
        if length >= 126:
            header = 4 if length == 126 else 10
            if not self.fill(header, deadline):
                return None
            length = int.from_bytes(self.buffer[2:header], "big")
        if not self.fill(header + length, deadline):
            return None
        opcode, payload = self.buffer[0] & 0x0F, self.buffer[header:header + length]
        self.buffer = self.buffer[header + length:]
        return opcode, payload


def hello(port):
    """A connection that has read its 101 and its Hello, and its reader; None when refused."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    reader = Reader(sock)
    sock.sendall(UPGRADE)
    if not reader.head().startswith(b"HTTP/1.1 101 ") or reader.frame() is None:
        sock.close()
        return None
    return sock, reader


def wide(port, count):
    message = frame(0x81, wide_identify())
    clients = [hello(port) for _ in range(count)]
    if None in clients:
        emit(event="error", message="no Hello")
        return 1
    started = [0.0] * count

    def send(index):
        started[index] = now_ms()
        try:
            clients[index][0].sendall(message)
        except OSError:
            pass  # refused while sending: the answer says how

    senders = [threading.Thread(target=send, args=(i,)) for i in range(count)]
    for sender in senders:
        sender.start()
    emit(event="sending", connections=count)
    for index, (sock, reader) in enumerate(clients):
        answer = reader.frame(timeout=30.0)
        code, reason = 0, ""
        if answer is not None and answer[0] == 8 and len(answer[1]) >= 2:
            code, reason = int.from_bytes(answer[1][:2], "big"), answer[1][2:].decode()
        elapsed = now_ms() - started[index]
        emit(event="answered", code=code, reason=reason, ms=round(elapsed))
    for sender in senders:
        sender.join()
    for sock, _ in clients:
        sock.close()
    return 0


def unmasked(port, clients, connections):
    counts = {"sent": 0, "refused": 0}
    lock = threading.Lock()
    bad = frame(0x81, b"hi", masked=False)

    def run():
        for _ in range(connections):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                    reader = Reader(sock)
                    sock.sendall(UPGRADE)
                    if not reader.head().startswith(b"HTTP/1.1 101 "):
                        outcome = "refused"
                    else:
                        sock.sendall(bad)
                        outcome = "sent"
                        while reader.fill(len(reader.buffer) + 1, time.monotonic() + 10):
                            pass
            except OSError:
                outcome = "refused"
            with lock:
                counts[outcome] += 1

    threads = [threading.Thread(target=run) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    emit(event="flooded", **counts)
    return 0


def pings(port, count, seconds):
    ping = frame(0x89, b"p" * PING_BYTES)
    clients = []
    for _ in range(count):
        client = hello(port)
        if client is None:
            emit(event="error", message="no Hello")
            return 1
        client[0].setblocking(False)
        clients.append({"sock": client[0], "hello": now_ms(), "pending": ping, "sent": 0})
    poller = select.poll()
    by_fd = {}
    for client in clients:
        by_fd[client["sock"].fileno()] = client
        poller.register(client["sock"], select.POLLOUT | select.POLLRDHUP)
    ended = select.POLLERR | select.POLLHUP | select.POLLRDHUP
    deadline = now_ms() + seconds * 1000.0
    while by_fd and now_ms() < deadline:
        for fd, events in poller.poll(100):
            client = by_fd[fd]
            if events & ended:
                emit(event="ended", ms=round(now_ms() - client["hello"]), sent=client["sent"])
                poller.unregister(fd)
                del by_fd[fd]
                continue
            try:
                written = client["sock"].send(client["pending"])
            except BlockingIOError:
                continue
            except OSError:
                continue  # the end shows as an event
            client["sent"] += written
            client["pending"] = client["pending"][written:] or ping
    for client in by_fd.values():
        emit(event="open", sent=client["sent"])
    for client in clients:
        client["sock"].close()
    return 0


def main(argv):
    mode, port, rest = argv[1], int(argv[2]), [int(value) for value in argv[3:]]
    if mode == "wide":
        return wide(port, *rest)
    if mode == "unmasked":
        return unmasked(port, *rest)
    if mode == "pings":
        return pings(port, *rest)
    emit(event="error", message="unknown mode " + mode)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as error:  # reported as a line the test can show
        emit(event="error", message=repr(error))
        sys.exit(1)
