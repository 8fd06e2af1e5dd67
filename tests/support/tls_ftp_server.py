#!/usr/bin/python3
"""pyftpdlib's TLS_FTPHandler on a free loopback port, for the fault cases of FTP over TLS.

Prints "PORT <n>" once it listens, then serves until stdin closes or it is terminated. Every
command is appended to --log as "<session> <COMMAND> <arg>" (PASS arguments masked).
--fault drop-tls-on-cwd: a CWD is answered in plain text inside the protected connection, as a
server that gives up TLS midway would. --fault silent-on-cwd: a CWD is never answered.
"""
import argparse
import logging
import os
import signal
import sys
import threading
import warnings

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import ActiveDTP, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


class FixedActiveDTP(ActiveDTP):
    # pyftpdlib 1.5.7 keeps the descriptor number after handing the socket to the data handler
    # and later unregisters that number, which by then may belong to another session: parallel
    # active-mode sessions then stall for 30 s.
    def handle_connect(self):
        super().handle_connect()
        self._fileno = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log")
    ap.add_argument("--fault", default="")
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args()
    logging.basicConfig(level=logging.WARNING, format="tls_ftp_server: %(message)s")
    warnings.simplefilter("ignore")

    auth = DummyAuthorizer()
    auth.add_user("user", "secret", args.root, perm="elradfmwMT")
    auth.add_anonymous(args.root, perm="elradfmwMT")
    log = open(args.log, "a", buffering=1) if args.log else None
    lock = threading.Lock()
    counter = [0]

    class Handler(TLS_FTPHandler):
        active_dtp = FixedActiveDTP
        authorizer = auth
        certfile = args.cert
        keyfile = args.key
        tls_control_required = True
        tls_data_required = True
        banner = "Skyhaul TLS test server ready."

        def on_connect(self):
            with lock:
                counter[0] += 1
                self._session_no = counter[0]

        def pre_process_command(self, line, cmd, arg):
            if log is not None:
                shown = "****" if cmd == "PASS" else (arg or "")
                with lock:
                    log.write("%d %s %s\n" % (self._session_no, cmd, shown))
            if args.fault == "silent-on-cwd" and cmd == "CWD":
                return
            if args.fault == "drop-tls-on-cwd" and cmd == "CWD":
                # Plain text into the protected stream, then nothing more.
                self.socket._socket.send(b"250 Plain text from here on.\r\n")
                return
            return super().pre_process_command(line, cmd, arg)

    server = FTPServer((args.host, 0), Handler)
    print("PORT %d" % server.address[1], flush=True)

    def stop(*_):
        server.close_all()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    threading.Thread(target=lambda: (sys.stdin.read(), stop()), daemon=True).start()
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
