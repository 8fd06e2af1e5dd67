#!/usr/bin/python3
"""A scripted FTP server on loopback for bench.py's listing-cap case: anonymous login, FEAT
naming MLST, passive data connections (PASV and EPSV), and an MLSD of any folder that streams
--entries generated file entries. STOR is accepted and drained, never kept; each store is
written to --log as "name bytes". Prints "READY <port> <listing bytes> <entries>" once it
listens; runs until SIGTERM.

Plain sockets, a thread per control connection, commands answered strictly in turn (a client
that sends a command ahead of its turn gets the answer right behind the one before)."""
import argparse
import os
import signal
import socket
import sys
import threading
import time

IDLE_S = 60  # a silent control connection is closed after this
DATA_S = 10  # wait for a data connection, and for each read or write on it
CHUNK_LINES = 20000

ARGS = None
LOG_LOCK = threading.Lock()


def listing_chunks():
    """The MLSD text in chunks: the folder itself, then ARGS.entries files."""
    yield b"type=cdir;modify=20260101120000; .\r\n"
    line = "type=file;size=%d;modify=20260101120000; listing-entry-%07d.dat\r\n"
    for start in range(0, ARGS.entries, CHUNK_LINES):
        end = min(start + CHUNK_LINES, ARGS.entries)
        yield "".join(line % (1000 + i % 100000, i) for i in range(start, end)).encode()


LISTING = []  # listing_chunks(), made once: the stream then goes as fast as loopback takes it


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.conn.settimeout(IDLE_S)
        self.rx = b""
        self.cwd = "/"
        self.passive = None  # the listener of the last PASV or EPSV

    def reply(self, text):
        self.conn.sendall(text.encode() + b"\r\n")

    def read_line(self):
        while b"\n" not in self.rx:
            data = self.conn.recv(4096)
            if not data:
                return None
            self.rx += data
            if len(self.rx) > 65536:
                return None
        line, self.rx = self.rx.split(b"\n", 1)
        return line.rstrip(b"\r").decode(errors="replace")

    def open_passive(self):
        if self.passive:
            self.passive.close()
        self.passive = socket.socket()
        self.passive.bind(("127.0.0.1", 0))
        self.passive.listen(1)
        self.passive.settimeout(DATA_S)
        return self.passive.getsockname()[1]

    def accept_data(self):
        if not self.passive:
            self.reply("425 Use PASV or EPSV first.")
            return None
        listener, self.passive = self.passive, None
        try:
            data, _ = listener.accept()
        except OSError:
            self.reply("425 No data connection.")
            return None
        finally:
            listener.close()
        data.settimeout(DATA_S)
        return data

    def path(self, arg):
        if arg.startswith("/"):
            return os.path.normpath(arg)
        return os.path.normpath(os.path.join(self.cwd, arg))

    def send_listing(self, chunks):
        self.reply("150 Here comes the listing.")
        data = self.accept_data()
        if data is None:
            return
        try:
            for c in chunks:
                data.sendall(c)
        except OSError:
            # The client stopped reading: that is its right with a listing this long.
            data.close()
            self.reply("426 Listing aborted.")
            return
        data.close()
        self.reply("226 Listing sent.")

    def store(self, name):
        self.reply("150 Ok to send data.")
        data = self.accept_data()
        if data is None:
            return
        total = 0
        try:
            while True:
                b = data.recv(1 << 16)
                if not b:
                    break
                total += len(b)
        except OSError:
            data.close()
            self.reply("426 Data connection lost.")
            return
        data.close()
        if ARGS.log:
            with LOG_LOCK, open(ARGS.log, "a") as fh:
                fh.write("%s %d\n" % (self.path(name), total))
        self.reply("226 Transfer complete.")

    def run(self):
        self.reply("220 Big listing server ready.")
        while True:
            line = self.read_line()
            if line is None:
                return
            verb, _, arg = line.partition(" ")
            verb = verb.upper()
            if verb == "USER":
                self.reply("331 Any password will do.")
            elif verb == "PASS":
                self.reply("230 Logged in.")
            elif verb == "FEAT":
                self.conn.sendall(b"211-Features:\r\n MLST type*;size*;modify*;\r\n EPSV\r\n"
                                  b" PASV\r\n UTF8\r\n211 End\r\n")
            elif verb == "SYST":
                self.reply("215 UNIX Type: L8")
            elif verb in ("TYPE", "NOOP", "OPTS", "MODE", "STRU"):
                self.reply("200 Ok.")
            elif verb == "PWD":
                self.reply('257 "%s" is the current folder.' % self.cwd)
            elif verb == "CWD":
                self.cwd = self.path(arg)
                self.reply("250 Folder changed.")
            elif verb == "CDUP":
                self.cwd = os.path.dirname(self.cwd) or "/"
                self.reply("250 Folder changed.")
            elif verb == "MKD":
                self.reply('257 "%s" created.' % self.path(arg))
            elif verb == "EPSV":
                self.reply("229 Entering Extended Passive Mode (|||%d|)" % self.open_passive())
            elif verb == "PASV":
                port = self.open_passive()
                self.reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255))
            elif verb == "MLSD":
                self.send_listing(LISTING)
            elif verb in ("LIST", "NLST"):
                self.send_listing([])
            elif verb == "STOR":
                self.store(arg)
            elif verb == "MDTM":
                self.reply("213 " + time.strftime("%Y%m%d%H%M%S", time.gmtime()))
            elif verb in ("DELE", "RMD", "RNTO"):
                self.reply("250 Done.")
            elif verb == "RNFR":
                self.reply("350 Ready for RNTO.")
            elif verb == "QUIT":
                self.reply("221 Goodbye.")
                return
            else:
                self.reply("502 Not implemented.")


def serve(conn):
    s = Session(conn)
    try:
        s.run()
    except OSError:
        pass
    finally:
        if s.passive:
            s.passive.close()
        conn.close()


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--entries", type=int, default=1000001)
    ap.add_argument("--log", default="")
    ap.add_argument("--size", action="store_true",
                    help="print the MLSD listing's bytes and entries, then exit")
    ARGS = ap.parse_args()
    LISTING.extend(listing_chunks())
    if ARGS.size:
        print(sum(len(c) for c in LISTING), ARGS.entries)
        return
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", ARGS.port))
    srv.listen(64)
    print("READY %d %d %d" % (srv.getsockname()[1], sum(len(c) for c in LISTING), ARGS.entries),
          flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
