#!/usr/bin/python3
"""A real FTP server on loopback for the tests: pyftpdlib on a free port.

Prints "PORT <n>" once it listens, then serves until stdin closes or it is terminated.
Every command a client sends is appended to --log as "<session> <COMMAND> <arg>", one line each
(PASS arguments are masked).
"""
import argparse
import logging
import os
import signal
import socket
import sys
import threading
import time
import warnings

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib import handlers
from pyftpdlib.handlers import ActiveDTP, FTPHandler, PassiveDTP, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


class KeptErrnoError(OSError):
    # pyftpdlib 1.5.7 wraps a failed file write so that its errno is lost, and answers a full
    # disk with "426 None; transfer aborted."; with the errno kept (and told as text) it names
    # the system's error, as it means to.
    def __init__(self, err):
        super().__init__(err.errno, err.strerror)


_strerror = handlers._strerror
handlers._FileReadWriteError = KeptErrnoError
handlers._strerror = lambda err: os.strerror(err) if isinstance(err, int) else _strerror(err)


class FixedActiveDTP(ActiveDTP):
    # pyftpdlib 1.5.7 keeps the descriptor number after handing the socket to the data handler
    # and later unregisters that number, which by then may belong to another session.
    def handle_connect(self):
        super().handle_connect()
        self._fileno = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    # A socket bound to the port already (not listening), inherited as this descriptor.
    ap.add_argument("--listen-fd", type=int, default=-1)
    ap.add_argument("--user", action="append", default=[], help="name:password")
    ap.add_argument("--anonymous", action="store_true")
    ap.add_argument("--log")
    ap.add_argument("--read-limit", type=int, default=0,
                    help="bytes per second each data connection reads; 0: no limit")
    ap.add_argument("--steady-read", action="store_true",
                    help="with --read-limit: read evenly, a small piece at a time, instead of "
                         "a second's worth at once and then pausing for up to two")
    ap.add_argument("--rcvbuf", type=int, default=0,
                    help="SO_RCVBUF of the data sockets, so that little waits unread in the "
                         "kernel; 0: the system's own")
    ap.add_argument("--max-cons-per-ip", type=int, default=0,
                    help="connections accepted from one address; 0: any number")
    ap.add_argument("--passive-ports", default="",
                    help="LOW-HIGH: passive data ports, instead of any free port")
    ap.add_argument("--events",
                    help="log '<ms> STOR <name>' when a STOR is read and '<ms> ACCEPT' when a "
                         "passive data connection is accepted (monotonic clock)")
    ap.add_argument("--no-mlsd", action="store_true", help="no MLSD or MLST, like vsftpd")
    ap.add_argument("--no-mfmt", action="store_true", help="no MFMT")
    ap.add_argument("--local-times", action="store_true",
                    help="LIST shows the server's local times (its TZ) instead of UTC")
    ap.add_argument("--no-rename-over", action="store_true",
                    help="RNTO onto an existing file is refused, as on some Windows servers")
    args = ap.parse_args()
    # Only problems reach the test output; the command log has the rest.
    logging.basicConfig(level=logging.WARNING, format="ftp_server: %(message)s")
    warnings.simplefilter("ignore", RuntimeWarning)

    auth = DummyAuthorizer()
    for spec in args.user:
        name, _, pw = spec.partition(":")
        auth.add_user(name, pw, args.root, perm="elradfmwMT")
    if args.anonymous:
        auth.add_anonymous(args.root, perm="elradfmwMT")

    log = open(args.log, "a", buffering=1) if args.log else None
    events = open(args.events, "a", buffering=1) if args.events else None
    lock = threading.Lock()
    counter = [0]

    def event(text):
        if events is not None:
            with lock:
                events.write("%.3f %s\n" % (time.monotonic() * 1000, text))

    class SmallBuffer:
        # Set before listen or connect, so that the window the server offers follows it.
        def create_socket(self, family, type):
            super().create_socket(family, type)
            if args.rcvbuf > 0:
                self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)

    class DataActiveDTP(SmallBuffer, FixedActiveDTP):
        pass

    class LoggingPassiveDTP(SmallBuffer, PassiveDTP):
        def handle_accepted(self, sock, addr):
            event("ACCEPT")
            return super().handle_accepted(sock, addr)

    class Handler(FTPHandler):
        active_dtp = DataActiveDTP
        passive_dtp = LoggingPassiveDTP
        authorizer = auth
        banner = "Skyhaul test server ready."

        def on_connect(self):
            with lock:
                counter[0] += 1
                self._session_no = counter[0]

        def handle_max_cons_per_ip(self):
            # Refused without a warning of its own: the tests expect many.
            if log is not None:
                with lock:
                    log.write("0 REFUSED 421\n")
            self.respond("421 Too many connections from the same IP address.")
            self.close_when_done()

        def pre_process_command(self, line, cmd, arg):
            if cmd == "STOR":
                event("STOR " + arg)
            if log is not None:
                shown = "****" if cmd == "PASS" else (arg or "")
                with lock:
                    log.write("%d %s %s\n" % (self._session_no, cmd, shown))
            return super().pre_process_command(line, cmd, arg)

    if args.no_mlsd or args.no_mfmt:
        drop = ({"MLSD", "MLST"} if args.no_mlsd else set()) | ({"MFMT"} if args.no_mfmt else set())
        Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in drop}
    if args.local_times:
        # Like most servers: LIST in local time, while MDTM, MFMT and MLSD speak UTC.
        Handler.use_gmt_times = False

        def in_utc(name):
            orig = getattr(FTPHandler, name)

            def cmd(self, *a):
                self.use_gmt_times = True
                try:
                    return orig(self, *a)
                finally:
                    self.use_gmt_times = False

            setattr(Handler, name, cmd)

        for name in ("ftp_MDTM", "ftp_MFMT", "ftp_MLSD", "ftp_MLST"):
            in_utc(name)
    if args.no_rename_over:
        def ftp_RNTO(self, path, _orig=FTPHandler.ftp_RNTO):
            if self.fs.isfile(path):
                self.respond("553 Cannot rename over an existing file.")
                self._rnfr = None
                return
            return _orig(self, path)

        Handler.ftp_RNTO = ftp_RNTO

    if args.read_limit > 0:
        class Throttled(ThrottledDTPHandler):
            read_limit = args.read_limit

        Handler.dtp_handler = Throttled

        if args.steady_read:
            class Steady(Throttled):
                def __init__(self, sock, cmd_channel):
                    super().__init__(sock, cmd_channel)
                    self.ac_in_buffer_size = max(1024, min(self.ac_in_buffer_size,
                                                           args.read_limit // 16))
                    self._began = None

                def _throttle_bandwidth(self, len_chunk, max_speed):
                    now = time.monotonic()
                    if self._began is None:
                        self._began = now
                    self._datacount += len_chunk
                    sleepfor = self._began + self._datacount / max_speed - now
                    if sleepfor <= 0:
                        return

                    def unsleep():
                        self.add_channel(events=self.ioloop.READ if self.receive
                                         else self.ioloop.WRITE)

                    self.del_channel()
                    self._cancel_throttler()
                    self._throttler = self.ioloop.call_later(sleepfor, unsleep,
                                                             _errback=self.handle_error)

            Handler.dtp_handler = Steady

    if args.passive_ports:
        low, _, high = args.passive_ports.partition("-")
        Handler.passive_ports = range(int(low), int(high) + 1)

    if args.listen_fd >= 0:
        sock = socket.socket(fileno=args.listen_fd)
        sock.listen(128)
        server = FTPServer(sock, Handler)
    else:
        server = FTPServer((args.host, args.port), Handler)
    server.max_cons = 512
    server.max_cons_per_ip = args.max_cons_per_ip
    print("PORT %d" % server.address[1], flush=True)

    def stop(*_):
        server.close_all()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    threading.Thread(target=lambda: (sys.stdin.read(), stop()), daemon=True).start()
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
