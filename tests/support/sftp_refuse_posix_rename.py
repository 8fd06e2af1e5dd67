#!/usr/bin/python3
"""An SFTP subsystem for the tests: OpenSSH's sftp-server (its command line is this script's
arguments) behind a filter that leaves the server's offer of posix-rename@openssh.com in its
version reply but refuses every such request with PERMISSION_DENIED, as some servers do."""
import os
import struct
import subprocess
import sys
import threading

SSH_FXP_STATUS = 101
SSH_FXP_EXTENDED = 200
SSH_FX_PERMISSION_DENIED = 3
NAME = b"posix-rename@openssh.com"

server = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
out = sys.stdout.buffer
out_lock = threading.Lock()


def read_exact(f, n):
    b = b""
    while len(b) < n:
        c = f.read(n - len(b))
        if not c:
            return None
        b += c
    return b


def read_packet(f):
    head = read_exact(f, 4)
    if head is None:
        return None
    body = read_exact(f, struct.unpack(">I", head)[0])
    return None if body is None else head + body


def send(packet):
    with out_lock:
        out.write(packet)
        out.flush()


def from_server():
    while True:
        p = read_packet(server.stdout)
        if p is None:
            break
        send(p)
    os._exit(0)


threading.Thread(target=from_server, daemon=True).start()
while True:
    p = read_packet(sys.stdin.buffer)
    if p is None:
        break
    if p[4] == SSH_FXP_EXTENDED:
        request_id = p[5:9]
        n = struct.unpack(">I", p[9:13])[0]
        if p[13:13 + n] == NAME:
            text = b"posix-rename is refused by this test server"
            reply = (bytes([SSH_FXP_STATUS]) + request_id +
                     struct.pack(">I", SSH_FX_PERMISSION_DENIED) +
                     struct.pack(">I", len(text)) + text + struct.pack(">I", 0))
            send(struct.pack(">I", len(reply)) + reply)
            continue
    server.stdin.write(p)
    server.stdin.flush()
server.stdin.close()
server.wait()
