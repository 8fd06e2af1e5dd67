#!/usr/bin/python3
"""The measurements of bench/run. Started by bench/run, which installs and builds first."""
import argparse
import datetime
import filecmp
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ARGS = None
FTP_UID = FTP_GID = 0
ROWS = []  # (case, skyhaul, peer label, peer, ratio, target text)
NOTES = []  # lines under the table
LAST_CPU = 0.0  # client CPU seconds of the last run_once
CPU_MEDIAN = {}  # name -> median client CPU seconds of the last side_by_side
ROUNDS = {}  # name -> the timed rounds (s) of the last side_by_side, None when a run failed
BEFORE_AFTER = []  # (case, before rounds, after rounds): the baseline build against this one


LOG_FILE = None  # the run's log beside the table, so every round's time stays on record
START_LOAD = ""  # the load average when the bench began; the table is written at the end


def load_average():
    with open("/proc/loadavg") as fh:
        return " ".join(fh.read().split()[:3])


def log(msg):
    print(msg, file=sys.stderr, flush=True)
    if LOG_FILE:
        with open(LOG_FILE, "a") as fh:
            fh.write(msg + "\n")


# --------------------------------------------------------------------------------------------
# Trees


def make_small_tree(path):
    """2000 files of 4 KiB in 40 folders."""
    if os.path.isdir(path):
        return
    tmp = path + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    for d in range(40):
        os.makedirs(os.path.join(tmp, "d%02d" % d))
        for f in range(50):
            with open(os.path.join(tmp, "d%02d" % d, "f%03d.bin" % f), "wb") as fh:
                fh.write(os.urandom(4096))
    os.rename(tmp, path)


def make_big_tree(path):
    """One file of 1 GiB, alone in its folder."""
    name = os.path.join(path, "big.bin")
    if os.path.isfile(name) and os.path.getsize(name) == 1 << 30:
        return name
    os.makedirs(path, exist_ok=True)
    block = os.urandom(1 << 20)
    with open(name + ".tmp", "wb") as fh:
        for i in range(1024):
            # Vary every block so no layer can shortcut repeated data.
            fh.write(i.to_bytes(4, "little") + block[4:])
    os.rename(name + ".tmp", name)
    return name


def make_scale_tree(path):
    """100 000 empty files in 1000 folders."""
    if os.path.isdir(path):
        return
    tmp = path + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    for d in range(1000):
        folder = os.path.join(tmp, "d%03d" % d)
        os.makedirs(folder)
        for f in range(100):
            open(os.path.join(folder, "e%03d" % f), "wb").close()
    os.rename(tmp, path)


def verify(src, dst):
    """Every file of src is in dst with the same bytes; raises otherwise."""
    count = 0
    for dirpath, _, files in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        for f in files:
            a = os.path.join(dirpath, f)
            b = os.path.normpath(os.path.join(dst, rel, f))
            if not os.path.isfile(b) or not filecmp.cmp(a, b, shallow=False):
                raise RuntimeError("server copy missing or different: " + b)
            count += 1
    return count


# --------------------------------------------------------------------------------------------
# Servers


class Server:
    def __init__(self, name, port, area, remote_area, address="127.0.0.1"):
        self.name, self.port = name, port
        self.address = address
        self.area = area  # where uploads land, on the local file system
        self.remote_area = remote_area  # the same folder as the server shows it
        self.proc = None
        self.runs = 0

    def fresh(self):
        """A new, empty upload folder: (server path, local path)."""
        self.runs += 1
        sub = "r%05d" % self.runs
        local = os.path.join(self.area, sub)
        shutil.rmtree(local, ignore_errors=True)
        os.makedirs(local)
        os.chown(local, FTP_UID, FTP_GID)
        return self.remote_area + "/" + sub, local

    def wait_ready(self):
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                with socket.create_connection((self.address, self.port), timeout=1) as s:
                    if s.recv(100).startswith(b"220"):
                        return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(self.name + " did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


WAN_CLIENT, WAN_SERVER, WAN_ADDR = "skyhaul-wc", "skyhaul-ws", "10.77.0.2"


def start_vsftpd(work, port, address="127.0.0.1", netns=None, extra=(), name="vsftpd"):
    root = os.path.join(work, name + "-root")
    area = os.path.join(root, "up")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(area)
    os.chmod(root, 0o755)  # vsftpd refuses anonymous logins into a root the ftp user can write
    os.chown(area, FTP_UID, FTP_GID)
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
    conf = os.path.join(work, name + ".conf")
    with open(conf, "w") as fh:
        fh.write(
            "\n".join(
                [
                    "listen=YES",
                    "listen_ipv6=NO",
                    "listen_address=" + address,
                    "listen_port=%d" % port,
                    "background=NO",
                    "anonymous_enable=YES",
                    "local_enable=NO",
                    "write_enable=YES",
                    "anon_root=" + root,
                    "anon_upload_enable=YES",
                    "anon_mkdir_write_enable=YES",
                    "anon_other_write_enable=YES",
                    "anon_umask=022",
                    "no_anon_password=YES",
                    "pasv_enable=YES",
                    "pasv_address=" + address,
                    "port_enable=YES",
                    "connect_from_port_20=NO",
                    "max_clients=0",
                    "max_per_ip=0",
                    "seccomp_sandbox=NO",
                    "isolate=NO",
                    "isolate_network=NO",
                    "xferlog_enable=NO",
                    "dirmessage_enable=NO",
                    "secure_chroot_dir=/var/run/vsftpd/empty",
                    "pam_service_name=vsftpd",
                ]
                + list(extra)
                + [""]
            )
        )
    s = Server(name, port, area, "/up", address)
    prefix = ["ip", "netns", "exec", netns] if netns else []
    s.proc = subprocess.Popen(prefix + ["vsftpd", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    if netns:
        # The bench's own process stays in the first namespace: ask from the client side.
        deadline = time.time() + 10
        while subprocess.run(["ip", "netns", "exec", WAN_CLIENT, "bash", "-c",
                              "exec 3<>/dev/tcp/%s/%d && head -c3 <&3" % (address, port)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=5).stdout != b"220":
            if time.time() > deadline:
                raise RuntimeError("vsftpd did not start in " + netns)
            time.sleep(0.2)
    else:
        s.wait_ready()
    return s


def start_pureftpd(work, port, binary):
    # pure-ftpd serves anonymous users the ftp account's home folder.
    home = pwd.getpwnam("ftp").pw_dir
    area = os.path.join(home, "skyhaul-bench")
    shutil.rmtree(area, ignore_errors=True)
    os.makedirs(area)
    os.chown(area, FTP_UID, FTP_GID)
    s = Server("pure-ftpd", port, area, "/skyhaul-bench")
    s.proc = subprocess.Popen(
        [binary, "-S", "127.0.0.1,%d" % port, "-e", "-M", "-H", "-A", "-c", "200", "-C", "200",
         "-p", "40000:49999", "-U", "022:022", "-k", "99", "-m", "100"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s.wait_ready()
    return s


class SilentServer:
    """Accepts connections and never says a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.first_accept = None
        self.closed = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.closed:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            if self.first_accept is None:
                self.first_accept = time.perf_counter()
            self.conns.append(c)

    def close(self):
        self.closed = True
        self.sock.close()
        for c in self.conns:
            c.close()


# --------------------------------------------------------------------------------------------
# Clients


def skyhaul_config(src, host, top, threads, passive, reuse, tls_fp=None, skip=False):
    cfg = os.path.join(ARGS.work, "bench.ini")
    with open(cfg, "w") as fh:
        fh.write(
            "[Directories]\nSrc_CfgDir_=%s/\n[Options]\nIsNotTreatSubfolders=0\n"
            "IsNotKeepStructure=0\nIsLogCompletedFiles=0\nTreadNum=%d\nAttemptsNum=1\n"
            "ReuseConnections=%d\nSkipUnchanged=%d\n[Server]\nHost=%s\nTopDir=%s\nUser=\n"
            "Passive=%d\n"
            % (src, threads, int(reuse), int(skip), host, top, int(passive))
        )
        if tls_fp:
            fh.write("Security=1\nCertFingerprint=%s\n" % tls_fp)
    return cfg


def skyhaul_env(state=None):
    """The environment of a Skyhaul run. state: its XDG_STATE_HOME (where a build keeps its run
    journals); by default one folder under the work folder for every row that names none, so
    no row reads a journal of the journal rows or of the user running the bench."""
    env = dict(os.environ)
    env["QT_QPA_PLATFORM"] = "offscreen"
    env["XDG_STATE_HOME"] = state or os.path.join(ARGS.work, "state", "rows")
    return env


def baseline_state(build):
    """The XDG_STATE_HOME of the rows for build: the baseline build keeps its journals apart,
    so one build's journal never serves the other."""
    return os.path.join(ARGS.work, "state", "rows-baseline") if build else None


def run_skyhaul(server, src, threads, passive, reuse, build=None):
    """build: the baseline build's folder; the present build's by default."""
    top, local = server.fresh()
    cfg = skyhaul_config(src, "127.0.0.1:%d" % server.port, top, threads, passive, reuse,
                         getattr(server, "tls_fp", None))
    cmd = [os.path.join(build or ARGS.build, "skyhaul"), "--upload", cfg]
    return cmd, local, local, skyhaul_env(baseline_state(build))


def run_floor(server, src, threads, passive, reuse=False):
    top, local = server.fresh()
    cmd = [os.path.join(ARGS.build, "bench", "skyhaul_bench"), "sessions",
           "127.0.0.1:%d" % server.port, src, top, str(threads),
           "passive" if passive else "active"] + (["reuse"] if reuse else [])
    return cmd, local, local, None


def lftp_mode(passive, tls=False):
    mode = "set ftp:passive-mode %s; set net:max-retries 1; set net:reconnect-interval-base 1; " % (
        "on" if passive else "off")
    if tls:
        # The bench's server has a throwaway certificate; lftp cannot be told its fingerprint.
        mode += ("set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                 "set ssl:verify-certificate no; ")
    return mode


def run_lftp_mirror(server, src, threads, passive):
    top, local = server.fresh()
    script = lftp_mode(passive, hasattr(server, "tls_fp")) + \
        "open -u anonymous,bench@example.com ftp://127.0.0.1:%d; " \
        "mirror -R --parallel=%d %s %s" % (server.port, threads, src, top)
    return ["lftp", "-c", script], local, local, None


def run_ncftpput(server, src, passive):
    top, local = server.fresh()
    folders = sorted(os.path.join(src, d) for d in os.listdir(src))
    cmd = ["ncftpput", "-R", "-u", "anonymous", "-p", "bench@example.com", "-P", str(server.port),
           "-F" if passive else "-E", "127.0.0.1", top] + folders
    return cmd, local, local, None


def run_lftp_put(server, src, passive):
    top, local = server.fresh()
    script = lftp_mode(passive, hasattr(server, "tls_fp")) + \
        "open -u anonymous,bench@example.com ftp://127.0.0.1:%d; " \
        "cd %s; put %s" % (server.port, top, os.path.join(src, "big.bin"))
    return ["lftp", "-c", script], local, local, None


def run_curl(server, src, passive):
    top, local = server.fresh()
    cmd = ["curl", "-sS", "-T", os.path.join(src, "big.bin"),
           "ftp://127.0.0.1:%d%s/big.bin" % (server.port, top)]
    if not passive:
        cmd[1:1] = ["--ftp-port", "-"]
    if hasattr(server, "tls_fp"):
        cmd[1:1] = ["--ssl-reqd", "-k"]
    return cmd, local, local, None


def run_once(make, src):
    """Wall time of one run of the command make() builds; its server tree is checked against
    src."""
    cmd, local, dst, env = make()
    before = os.times()
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    elapsed = time.perf_counter() - t0
    after = os.times()
    global LAST_CPU
    # The client's own CPU time (user and system); the server's is not counted.
    LAST_CPU = (after.children_user - before.children_user) + (
        after.children_system - before.children_system)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s %s" % (
            cmd[0], p.returncode, p.stderr.decode(errors="replace")[-400:],
            p.stdout.decode(errors="replace")[-600:]))
    verify(src, dst)
    shutil.rmtree(local, ignore_errors=True)
    return elapsed


def timed(make, src, runs, warmup=True):
    """Median wall time of runs runs after one warm-up."""
    return side_by_side([("", make)], src, runs, warmup)[""]


def side_by_side(makers, src, runs, warmup=True):
    """makers: [(name, make)]. Every round runs each command once, in turn, so that drifts of
    the machine (sockets left in TIME_WAIT, the page cache, other load) fall on all of them
    alike. Returns {name: median seconds, or None when a run failed}."""
    times = {name: [] for name, _ in makers}
    cpu = {name: [] for name, _ in makers}
    failed = set()
    for i in range(runs + (1 if warmup else 0)):
        for name, make in makers:
            if name in failed:
                continue
            try:
                elapsed = run_once(make, src)
            except Exception as e:  # noqa: BLE001 - a failed run becomes a table entry
                log("FAILED: %s" % str(e)[:300])
                failed.add(name)
                continue
            if not (warmup and i == 0):
                times[name].append(elapsed)
                cpu[name].append(LAST_CPU)
    for name, t in times.items():
        if t and len(makers) > 1:
            log("%s: %s" % (name, " ".join("%.3f" % x for x in t)))
        ROUNDS[name] = None if name in failed or not t else t
    for name, c in cpu.items():
        CPU_MEDIAN[name] = statistics.median(c) if c else None
    return {name: None if name in failed or not t else statistics.median(t)
            for name, t in times.items()}


def with_baseline(makers, names):
    """makers, and with --baseline-build the baseline build's run of each of names just before
    the present build's ("before NAME"), so the two alternate round by round. The makes of names
    take the build folder (None: the present build)."""
    if not ARGS.baseline_build:
        return makers
    turns = []
    for name, make in makers:
        if name in names:
            turns.append(("before " + name, lambda m=make: m(ARGS.baseline_build)))
        turns.append((name, make))
    return turns


def before_after(case, name, rounds=None):
    """Notes the baseline build's rounds of name ("before NAME") against the present build's
    for the before-and-after table; rounds: {name: [s]}, by default those of the last
    side_by_side."""
    if not ARGS.baseline_build:
        return
    rounds = ROUNDS if rounds is None else rounds
    before, after = rounds.get("before " + name), rounds.get(name)
    BEFORE_AFTER.append((case, before, after))
    log("%-58s before %s  after %s  change %s  spread %s  %s" % (
        (case,) + tuple(before_after_cells(before, after))))


def before_after_cells(before, after):
    """Table cells: before median, after median, change %, the before rounds' spread %,
    verdict. Within: the change is no larger than the spread of the before build's own rounds
    (max - min over their median) or --within-floor, whichever is larger, and at most 10 %."""
    if not before or not after:
        return ["failed" if not before else "%.3f" % statistics.median(before),
                "failed" if not after else "%.3f" % statistics.median(after), "", "",
                "run failed"]
    b, a = statistics.median(before), statistics.median(after)
    change = (a - b) / b * 100
    spread = (max(before) - min(before)) / b * 100
    verdict = "within" if abs(change) <= max(spread, ARGS.within_floor) and abs(change) <= 10 \
        else "outside"
    return ["%.3f" % b, "%.3f" % a, "%+.1f %%" % change, "%.1f %%" % spread, verdict]


def before_after_lines():
    """The before-and-after table with every round of both builds, or nothing without a
    baseline."""
    if not BEFORE_AFTER:
        return []
    lines = [
        "",
        "## %s (before) against the present build (after)" % ARGS.baseline_label,
        "",
        "The two builds ran in turns within each row (a round of the baseline, then a round of "
        "the present build, then the next round). Change = after / before - 1; spread = max - "
        "min of the before rounds over their median. Within: |change| <= max(spread, %g %%) "
        "and <= 10 %%." % ARGS.within_floor + (
            " The loopback rows with a connection per file (reuse off) took %d rounds each here "
            "(`--slow-runs`)." % ARGS.slow_runs if not ARGS.wan and "small" in ARGS.only else ""),
        "",
        "| case | before | after | change | before spread | verdict |",
        "|---|---:|---:|---:|---:|---|",
    ]
    for case, before, after in BEFORE_AFTER:
        lines.append("| %s | %s |" % (case, " | ".join(before_after_cells(before, after))))
    lines += ["", "Rounds (s):", ""]
    for case, before, after in BEFORE_AFTER:
        lines.append("- %s: before %s; after %s" % (case, " ".join(
            "%.3f" % x for x in before or []) or "failed", " ".join(
            "%.3f" % x for x in after or []) or "failed"))
    return lines


def settle(limit=3000, longest=70):
    """Waits (at most longest seconds) until few loopback sockets are left in TIME_WAIT, so one
    case's ports do not slow down or starve the next."""
    deadline = time.time() + longest
    while time.time() < deadline:
        out = subprocess.run(["ss", "-Htan", "state", "time-wait"], stdout=subprocess.PIPE).stdout
        if out.count(b"\n") < limit:
            return
        time.sleep(2)


def safe(fn):
    """fn(), or None when the run failed (a lost file, a client error): reported, not timed."""
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - every failure becomes a table entry
        log("FAILED: %s" % str(e)[:300])
        return None


def row(case, sky, peer_label, peer, target=None, limit=None):
    if sky is None or peer is None:
        ROWS.append((case, sky, peer_label, peer, None, "run failed"))
        log("%-58s failed" % case)
        return
    ratio = sky / peer if peer else float("nan")
    verdict = ""
    if limit is not None:
        verdict = "%s (<= %.2f)" % ("met" if ratio <= limit else "MISSED", limit)
    ROWS.append((case, sky, peer_label, peer, ratio, verdict))
    log("%-58s %8.3f  %-22s %8.3f  %5.2f  %s" % (case, sky, peer_label, peer, ratio, verdict))


# --------------------------------------------------------------------------------------------
# Cases


def small_files(servers, small):
    runs = ARGS.runs
    slow_runs = ARGS.slow_runs
    for s in servers:
        settle()
        ncftp = {}
        for passive in (False, True):
            ncftp[passive] = safe(lambda: timed(lambda: run_ncftpput(s, small, passive), small,
                                                runs))
        for threads in ARGS.threads:
            for passive in (False, True):
                mode = "passive" if passive else "active"
                tag = "%s, small files, %d thr, %s" % (s.name, threads, mode)
                t = side_by_side(with_baseline([
                    ("lftp", lambda: run_lftp_mirror(s, small, threads, passive)),
                    ("reuse", lambda b=None: run_skyhaul(s, small, threads, passive, True, b)),
                ], ["reuse"]), small, runs)
                lftp = t["lftp"]
                limit = 1.0 if passive and threads in (7, 20) else None
                row(tag + ", reuse on", t["reuse"], "lftp mirror", lftp, limit=limit)
                row(tag + ", reuse on", t["reuse"], "ncftpput -R", ncftp[passive])
                before_after(tag + ", reuse on", "reuse")
                # A connection per file costs the server's login each time: slow, so the cases
                # the targets do not name get a single run, and only at the thread counts asked.
                # Against a baseline every one gets the rounds of the target case: one run has
                # no spread.
                target = threads == 7 and not passive
                if threads not in ARGS.slow_threads:
                    continue
                n = slow_runs if target or ARGS.baseline_build else 1
                settle()
                makers = [("off", lambda b=None: run_skyhaul(s, small, threads, passive, False,
                                                             b))]
                if threads == 7:
                    makers.append(("floor", lambda: run_floor(s, small, threads, passive)))
                t = side_by_side(with_baseline(makers, ["off"]), small, n,
                                 warmup=target or bool(ARGS.baseline_build))
                suffix = ", reuse off" + ("" if n > 1 or target else " (1 run)")
                if threads == 7:
                    row(tag + suffix, t["off"], "sessions floor", t["floor"],
                        limit=1.15 if target else None)
                row(tag + suffix, t["off"], "lftp mirror", lftp)
                before_after(tag + suffix, "off")


def skipped_count(out):
    """The number in Skyhaul's "N files were unchanged and skipped." summary line, 0 without."""
    for line in out.decode(errors="replace").splitlines():
        words = line.lstrip("= ").split()
        if len(words) >= 2 and words[0].isdigit() and "unchanged and skipped" in line:
            return int(words[0])
    return 0


def rerun_rounds(src, clients, runs, rotate=False, after_first=None):
    """Uploads the tree src once per client (not timed), then runs rounds of unchanged reruns,
    one of each client at a time. clients: [(name, make, dst, skyhaul)], make() giving (command,
    environment) and dst the local copy of its server folder, which keeps what the first upload
    put there; a Skyhaul rerun that does not skip every file is noted. rotate: each round starts
    with the next client, so that no client always runs right after the same other one.
    after_first() runs once the first uploads are done. Returns ({name: [rerun seconds]},
    {name: [reruns that sent files again]}, {names that failed})."""
    files = sum(len(f) for _, _, f in os.walk(src))
    times = {c[0]: [] for c in clients}
    resent = {c[0]: [] for c in clients}
    failed = set()
    for i in range(runs + 1):
        turn = clients[i % len(clients):] + clients[:i % len(clients)] if rotate else clients
        for name, make, dst, skyhaul in turn:
            if name in failed:
                continue
            cmd, env = make()
            t0 = time.perf_counter()
            p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            elapsed = time.perf_counter() - t0
            try:
                if p.returncode != 0:
                    raise RuntimeError("%s failed (%d): %s" % (
                        cmd[0], p.returncode, p.stderr.decode(errors="replace")[-400:]))
                verify(src, dst)
            except Exception as e:  # noqa: BLE001 - a failed run becomes a table entry
                log("FAILED: %s" % str(e)[:300])
                failed.add(name)
                continue
            if i == 0:
                log("%s: first upload %.3f s (not timed)" % (name, elapsed))
                continue
            times[name].append(elapsed)
            if skyhaul:
                # A rerun that sends files again measures something else: say so.
                skipped = skipped_count(p.stdout)
                if skipped != files:
                    log("%s rerun %d skipped %d of %d files" % (name, i, skipped, files))
                    resent[name].append(i)
        if i == 0 and after_first:
            after_first()
    for name, t in times.items():
        log("%s: %s" % (name, " ".join("%.3f" % x for x in t)))
    return times, resent, failed


def rerun_pair(server, src, threads, address, runs, wrap=lambda cmd: cmd):
    """The tree src uploaded once, then again unchanged, runs times: Skyhaul with SkipUnchanged,
    reuse and passive against lftp mirror -R --only-newer, each into a folder of its own that
    keeps what the first upload put there; with --baseline-build its Skyhaul ("before sky")
    just before the present one. Only the reruns are timed; wrap puts a command where it runs
    (the client namespace of the wide-area link). Returns {name: median seconds, or None when a
    run failed}, the reruns in which Skyhaul sent files again and {name: rerun seconds, or None
    when a run failed}."""
    clients = []
    if ARGS.baseline_build:
        top, local = server.fresh()
        clients.append(("before sky", lambda: skyhaul_rerun(
            ARGS.baseline_build, server, src, top, threads, address, wrap,
            baseline_state(ARGS.baseline_build)), local, True))
    sky_top, sky_local = server.fresh()
    lftp_top, lftp_local = server.fresh()
    clients += [
        ("sky", lambda: skyhaul_rerun(ARGS.build, server, src, sky_top, threads, address, wrap),
         sky_local, True),
        ("lftp", lambda: lftp_rerun(server, src, lftp_top, threads, address, wrap), lftp_local,
         False),
    ]
    try:
        times, resent, failed = rerun_rounds(src, clients, runs)
    finally:
        for _, _, local, _ in clients:
            shutil.rmtree(local, ignore_errors=True)
    rounds = {n: None if n in failed or not t else t for n, t in times.items()}
    return {n: t and statistics.median(t) for n, t in rounds.items()}, resent["sky"], rounds


def skyhaul_rerun(build, server, src, top, threads, address, wrap=lambda cmd: cmd, state=None):
    """A Skyhaul upload of src into top with Skip unchanged files, reuse and passive mode."""
    cfg = skyhaul_config(src, "%s:%d" % (address, server.port), top, threads, True, True,
                         skip=True)
    return wrap([os.path.join(build, "skyhaul"), "--upload", cfg]), skyhaul_env(state)


def lftp_rerun(server, src, top, threads, address, wrap=lambda cmd: cmd):
    script = lftp_mode(True) + \
        "open -u anonymous,bench@example.com ftp://%s:%d; " \
        "mirror -R --only-newer --parallel=%d %s %s" % (address, server.port, threads, src, top)
    return wrap(["lftp", "-c", script]), None


def unchanged_rerun(servers, small):
    """The 2000-file tree rerun unchanged on every loopback server (see rerun_pair)."""
    threads = 7
    for s in servers:
        settle()
        med, resent, rounds = rerun_pair(s, small, threads, "127.0.0.1", ARGS.runs)
        row("%s, unchanged rerun of small files, %d thr, passive, reuse on%s" % (
            s.name, threads, ", files sent again in %d reruns" % len(resent) if resent else ""),
            med["sky"], "lftp mirror --only-newer", med["lftp"], limit=1.0)
        before_after("%s, unchanged rerun of small files, %d thr, passive, reuse on" % (
            s.name, threads), "sky", rounds)


def grouped(n):
    """100000 as "100 000"."""
    return "{:,}".format(n).replace(",", " ")


def journal_files(state):
    """{name: bytes} of the run journals a build keeps under its XDG_STATE_HOME: the *.sqlite
    files in its skyhaul folder and their -wal files."""
    folder = os.path.join(state, "skyhaul")
    if not os.path.isdir(folder):
        return {}
    return {n: os.path.getsize(os.path.join(folder, n)) for n in sorted(os.listdir(folder))
            if n.endswith(".sqlite") or n.endswith(".sqlite-wal")}


def journal_size(label, state, files, when):
    """A line on the journal's size per file of the tree; the folder's every file goes to the
    log, so a journal named otherwise shows there."""
    folder = os.path.join(state, "skyhaul")
    if os.path.isdir(folder):
        for n in sorted(os.listdir(folder)):
            log("  %s/%s: %d bytes" % (folder, n, os.path.getsize(os.path.join(folder, n))))
    found = journal_files(state)
    if not found:
        text = "%s, %s: no journal (no *.sqlite file in %s)." % (label, when, folder)
    else:
        total = sum(found.values())
        text = "%s, %s: journal of %s bytes (%s), %.1f bytes per file of the tree." % (
            label, when, grouped(total),
            " + ".join("%s %s" % ("-wal" if n.endswith("-wal") else ".sqlite", grouped(b))
                       for n, b in found.items()), total / files)
    log(text)
    return text


def journal(servers, tree):
    """The unchanged rerun of a large tree with the run journal: the present build and, with
    --baseline-build, an older one, against lftp mirror -R --only-newer, each client into a
    folder of its own, all in turns. Each build has its own XDG_STATE_HOME, kept for all its
    rounds and emptied when the case begins."""
    threads = 7
    files = sum(len(f) for _, _, f in os.walk(tree))
    folders = folder_count(tree)
    builds = [("new", "the present build", ARGS.build)]
    if ARGS.baseline_build:
        builds.append(("baseline", ARGS.baseline_label, os.path.abspath(ARGS.baseline_build)))
    # pure-ftpd first: the row that counts when time runs short.
    for s in sorted(servers, key=lambda srv: srv.name != "pure-ftpd"):
        settle()
        clients, states = [], {}
        for name, _, build in builds:
            state = os.path.join(ARGS.work, "state", "journal-%s-%s" % (s.name, name))
            shutil.rmtree(state, ignore_errors=True)
            os.makedirs(state, mode=0o700)
            states[name] = state
            top, local = s.fresh()
            clients.append((name, lambda b=build, t=top, st=state: skyhaul_rerun(
                b, s, tree, t, threads, "127.0.0.1", state=st), local, True))
        top, local = s.fresh()
        clients.append(("lftp", lambda t=top: lftp_rerun(s, tree, t, threads, "127.0.0.1"),
                        local, False))

        def after_first():
            for name, label, _ in builds:
                journal_size("%s, %s" % (s.name, label), states[name], files,
                             "after the first upload")
            # A first upload leaves a data connection per file in TIME_WAIT: let them go before
            # the timed rounds.
            settle()

        try:
            times, resent, failed = rerun_rounds(tree, clients, ARGS.runs, rotate=True,
                                                 after_first=after_first)
        finally:
            for _, _, local, _ in clients:
                shutil.rmtree(local, ignore_errors=True)
        med = {n: None if n in failed or not t else statistics.median(t)
               for n, t in times.items()}

        def again(name):
            return ", sent files again in %d of %d reruns" % (len(resent[name]), ARGS.runs) \
                if resent[name] else ""

        tag = "%s, unchanged rerun of %s files in %d folders, %d thr, passive, reuse on" % (
            s.name, grouped(files), folders, threads)
        if ARGS.baseline_build:
            row(tag + again("new"), med["new"], ARGS.baseline_label, med["baseline"],
                limit=1.10)
        row(tag + again("new"), med["new"], "lftp mirror --only-newer", med["lftp"])
        if ARGS.baseline_build:
            row(tag + ", " + ARGS.baseline_label + again("baseline"), med["baseline"],
                "lftp mirror --only-newer", med["lftp"])
        NOTES.append("%s, the reruns (s) in the order of the rounds: %s." % (s.name, "; ".join(
            "%s %s" % (label, " ".join("%.3f" % x for x in times[name]) or "failed")
            for name, label in [(n, lb) for n, lb, _ in builds] + [
                ("lftp", "lftp mirror --only-newer")])))
        for name, label, _ in builds:
            NOTES.append(journal_size("%s, %s" % (s.name, label), states[name], files,
                                      "after the last rerun"))


def peak_rss_run(cmd, env, timeout=300):
    """Runs cmd to its end (killed after timeout seconds): (peak RSS in KiB, wall seconds, exit
    status, its output). GNU time, a small process in between, reports the peak: a child that
    Python starts with vfork carries this process's own peak (which the tree walks of other
    cases raise) into its count."""
    with tempfile.NamedTemporaryFile("r") as peak, tempfile.TemporaryFile() as out:
        t0 = time.perf_counter()
        # A session of its own: a run past its time goes with its timer.
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name] + cmd, stdout=out,
                             stderr=subprocess.STDOUT, env=env, start_new_session=True)
        try:
            status = p.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            status = p.wait()
        elapsed = time.perf_counter() - t0
        lines = peak.read().split()
        out.seek(0)
        return int(lines[-1]) if lines and lines[-1].isdigit() else 0, elapsed, status, \
            out.read().decode(errors="replace")


def listing_cap(work):
    """Peak memory of an upload of 10 files into a server folder whose MLSD listing is past the
    cap (bench/big_listing_server.py), with Skip unchanged files on (the folder is listed)
    against off (it is not: the floor)."""
    tree = os.path.join(work, "trees", "listing-10")
    if not os.path.isdir(tree):
        os.makedirs(tree + ".tmp", exist_ok=True)
        for i in range(10):
            with open(os.path.join(tree + ".tmp", "f%02d.bin" % i), "wb") as fh:
                fh.write(os.urandom(4096))
        os.rename(tree + ".tmp", tree)
    stores = os.path.join(work, "listing-stores.log")
    state = os.path.join(work, "state", "listing-cap")
    server = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                      "big_listing_server.py"),
         "--entries", str(ARGS.listing_entries), "--log", stores],
        stdout=subprocess.PIPE, text=True)
    try:
        ready = server.stdout.readline().split()  # "READY port bytes entries"
        if len(ready) != 4 or ready[0] != "READY":
            raise RuntimeError("the listing server did not start")
        port, size, entries = int(ready[1]), int(ready[2]), int(ready[3])
        log("listing server on port %d: MLSD of %s entries, %s bytes" % (
            port, grouped(entries), grouped(size)))
        peaks = {True: [], False: []}
        notes = {True: set(), False: set()}
        for _ in range(ARGS.listing_runs):
            for skip in (True, False):
                # A fresh journal each time: every round sees the same first upload.
                shutil.rmtree(state, ignore_errors=True)
                os.makedirs(state, mode=0o700)
                open(stores, "w").close()
                cfg = skyhaul_config(tree, "127.0.0.1:%d" % port, "/big", 7, True, True,
                                     skip=skip)
                kib, elapsed, status, out = peak_rss_run(
                    [os.path.join(ARGS.build, "skyhaul"), "--upload", cfg], skyhaul_env(state))
                with open(stores) as fh:
                    stored = [line.split() for line in fh if line.strip()]
                complete = sum(1 for _, n in stored if int(n) == 4096)
                log("listing cap, Skip unchanged files %s: peak RSS %.1f MB, %.2f s, exit %d, "
                    "%d of 10 files stored" % ("on" if skip else "off", kib / 1024, elapsed,
                                               status, complete))
                if status != 0:
                    log("  its output ends: " + out[-600:].replace("\n", " | "))
                    notes[skip].add("the run failed (exit %d)" % status)
                if complete != 10:
                    notes[skip].add("%d of 10 files stored" % complete)
                peaks[skip].append(kib / 1024)
    finally:
        server.terminate()
        try:
            server.wait(5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    on, off = statistics.median(peaks[True]), statistics.median(peaks[False])
    case = ("MLSD listing of %s entries (%.1f MB) in the upload folder, 10 x 4 KiB, 7 thr, "
            "passive, reuse on: peak RSS (MB), Skip unchanged files on%s" % (
                grouped(entries), size / 1e6,
                "".join(", " + n for n in sorted(notes[True]))))
    row(case, on, "Skip unchanged files off (floor)%s" % "".join(
        ", " + n for n in sorted(notes[False])), off)
    NOTES.append("Listing cap, peak RSS (MB) per round: Skip unchanged files on %s; off %s." % (
        " ".join("%.1f" % x for x in peaks[True]), " ".join("%.1f" % x for x in peaks[False])))


def big_file(servers, big_dir):
    # A 1 GiB upload swings by a third from one run to the next on a small VM (page cache,
    # memory bandwidth), for every client alike; more rounds keep the median steady.
    runs = max(ARGS.runs, ARGS.big_runs)
    big = os.path.join(big_dir, "big.bin")
    tcp = []
    for _ in range(runs + 1):
        out = subprocess.run([os.path.join(ARGS.build, "bench", "skyhaul_bench"), "tcp", big],
                             stdout=subprocess.PIPE, check=True).stdout.split()
        tcp.append(float(out[0]))
    tcp_time = statistics.median(tcp[1:])
    for s in servers:
        for passive in (False, True):
            mode = "passive" if passive else "active"
            t = side_by_side(with_baseline([
                ("sky", lambda b=None: run_skyhaul(s, big_dir, 1, passive, False, b)),
                ("lftp", lambda: run_lftp_put(s, big_dir, passive)),
                ("curl", lambda: run_curl(s, big_dir, passive)),
            ], ["sky"]), big_dir, runs)
            before_after("%s, 1 GiB, %s" % (s.name, mode), "sky")
            sky, lftp, curl = t["sky"], t["lftp"], t["curl"]
            best, label = (lftp, "lftp put") if (curl is None or (lftp is not None and
                                                                  lftp <= curl)) else (curl,
                                                                                       "curl -T")
            tag = "%s, 1 GiB, %s" % (s.name, mode)
            row(tag, sky, label, best, limit=1 / 0.9)
            row(tag, sky, "lftp put" if label != "lftp put" else "curl -T",
                curl if label == "lftp put" else lftp)
            rate = "" if sky is None else " (%.0f MB/s)" % ((1 << 30) / sky / 1e6)
            row(tag + rate, sky, "raw loopback TCP",
                tcp_time, limit=2.0)


def start_vsftpd_tls(work, port):
    """vsftpd with TLS required for anonymous logins and data, session reuse required on every
    data connection (its default) and a throwaway self-signed certificate."""
    cert = os.path.join(work, "bench-cert.pem")
    key = os.path.join(work, "bench-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                    "-out", cert], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    fp = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                        check=True, stdout=subprocess.PIPE).stdout.decode().strip()
    s = start_vsftpd(work, port, extra=[
        "ssl_enable=YES", "rsa_cert_file=" + cert, "rsa_private_key_file=" + key,
        "ssl_tlsv1=YES", "ssl_sslv2=NO", "ssl_sslv3=NO", "ssl_ciphers=HIGH",
        "require_ssl_reuse=YES", "allow_anon_ssl=YES", "force_anon_logins_ssl=YES",
        "force_anon_data_ssl=YES", "strict_ssl_read_eof=YES", "ssl_request_cert=NO"],
        name="vsftpd-tls")
    s.tls_fp = fp.split("=", 1)[1]
    return s


def tls(work, small, big_dir):
    """FTP over explicit TLS (TLS 1.3) on vsftpd: small files against lftp with ftp:ssl-force,
    1 GiB against lftp and curl; client CPU seconds per GiB beside the 1 GiB rows."""
    s = start_vsftpd_tls(work, 2123)
    try:
        settle()
        t = side_by_side(with_baseline([
            ("lftp", lambda: run_lftp_mirror(s, small, 7, True)),
            ("sky", lambda b=None: run_skyhaul(s, small, 7, True, True, b)),
        ], ["sky"]), small, ARGS.runs)
        row("vsftpd TLS 1.3, small files, 7 thr, passive, reuse on", t["sky"], "lftp mirror",
            t["lftp"], limit=1.0)
        before_after("vsftpd TLS 1.3, small files, 7 thr, passive, reuse on", "sky")
        settle()
        runs = max(ARGS.runs, ARGS.big_runs)
        t = side_by_side(with_baseline([
            ("sky", lambda b=None: run_skyhaul(s, big_dir, 1, True, False, b)),
            ("lftp", lambda: run_lftp_put(s, big_dir, True)),
            ("curl", lambda: run_curl(s, big_dir, True)),
        ], ["sky"]), big_dir, runs)
        before_after("vsftpd TLS 1.3, 1 GiB, passive", "sky")
        cpu = dict(CPU_MEDIAN)
        sky, lftp, curl = t["sky"], t["lftp"], t["curl"]
        candidates = [(v, n) for v, n in ((lftp, "lftp put"), (curl, "curl -T")) if v is not None]
        best, label = min(candidates) if candidates else (None, "lftp put")
        row("vsftpd TLS 1.3, 1 GiB, passive", sky, label, best, limit=1.11)
        for name, label in (("sky", "Skyhaul"), ("lftp", "lftp put"), ("curl", "curl -T")):
            if cpu.get(name) is not None:
                log("TLS 1 GiB client CPU: %s %.2f s per GiB" % (label, cpu[name]))
        peer = "lftp" if label == "lftp put" else "curl"
        if cpu.get("sky") is not None and cpu.get(peer) is not None:
            row("vsftpd TLS 1.3, 1 GiB, client CPU s per GiB", cpu["sky"], label, cpu[peer])
    finally:
        s.stop()
        shutil.rmtree(s.area, ignore_errors=True)


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as fh:
        fields = fh.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def start_against_silent(src, threads):
    silent = SilentServer()
    cfg = skyhaul_config(src, "127.0.0.1:%d" % silent.port, "/x", threads, False, False)
    t0 = time.perf_counter()
    p = subprocess.Popen([os.path.join(ARGS.build, "skyhaul"), "--upload", cfg],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=skyhaul_env())
    return silent, p, t0


def stop_process(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def shell_time(cmd, runs):
    """Median wall time of a shell command after a warm-up, and its last output."""
    times, out = [], b""
    for _ in range(runs + 1):
        t0 = time.perf_counter()
        out = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, check=True).stdout
        times.append(time.perf_counter() - t0)
    return statistics.median(times[1:]), out.decode().strip()


def first_dispatch(tree):
    """Skyhaul against a silent server: (seconds to the run's first log line, to the first
    connection, peak RSS in KiB)."""
    silent, p, t0 = start_against_silent(tree, 1)
    counted = None
    for line in p.stdout:
        if line.startswith(b"=== Upload to"):
            counted = time.perf_counter()
            break
    deadline = time.time() + 300
    while silent.first_accept is None and time.time() < deadline and p.poll() is None:
        time.sleep(0.002)
    first = silent.first_accept
    hwm = proc_hwm_kib(p.pid) if p.poll() is None else 0
    stop_process(p)
    silent.close()
    if counted is None or first is None:
        raise RuntimeError("the run on %s did not reach its first dispatch" % tree)
    return counted - t0, first - t0, hwm


def scale(tree, one_file_tree):
    runs = ARGS.runs
    find_time, entries = shell_time("find %s | wc -l" % tree, ARGS.runs)
    log("find | wc -l: %s entries" % entries)
    stat_time, _ = shell_time("find %s -printf '%%s\\n' | wc -l" % tree, ARGS.runs)
    # The program's own start (Qt, the window, the settings) is not part of the count or the
    # order building: a run on a tree of one file measures it.
    starts, counts, totals, rss = [], [], [], []
    for i in range(runs + 1):
        _, start, _ = first_dispatch(one_file_tree)
        counted, first, hwm = first_dispatch(tree)
        if i == 0:
            continue
        starts.append(start)
        counts.append(counted)
        totals.append(first)
        rss.append(hwm)
    start = statistics.median(starts)
    count = statistics.median(counts) - start
    total = statistics.median(totals) - start
    label = ("100 000 files: count + order building (count %.2f s, building %.2f s; program "
             "start %.2f s not included)" % (count, total - count, start))
    row(label, total, "find | wc -l", find_time, limit=3.0)
    row(label, total, "find -printf %s (a stat per file)", stat_time)
    peak = max(rss) / 1024
    ROWS.append(("100 000 files: peak RSS (MB)", peak, "limit", 150.0, peak / 150.0,
                 "%s (< 1.00)" % ("met" if peak < 150 else "MISSED")))
    log("peak RSS %.1f MB" % peak)


def idle(small):
    silent, p, _ = start_against_silent(small, 20)
    deadline = time.time() + 60
    while len(silent.conns) < 20 and time.time() < deadline:
        time.sleep(0.05)
    waiting = len(silent.conns)
    time.sleep(1)
    c0, t0 = proc_cpu_seconds(p.pid), time.perf_counter()
    time.sleep(10)
    c1, t1 = proc_cpu_seconds(p.pid), time.perf_counter()
    stop_process(p)
    silent.close()
    share = (c1 - c0) / (t1 - t0) * 100
    ROWS.append(("idle: %d workers waiting on a silent server, CPU %% of one core" % waiting,
                 share, "limit", 1.0, share / 1.0, "%s (< 1.00)" % ("met" if share < 1 else
                                                                      "MISSED")))
    log("idle CPU %.3f %%" % share)


def rate_limit(servers, work):
    """How closely a run keeps to --limit-rate: one file that takes about ten seconds at the
    limit, the rate achieved over the whole run (program start included) against the limit."""
    limit_kib = 2048
    size = limit_kib * 1024 * 10
    src = os.path.join(work, "trees", "ratelimit")
    name = os.path.join(src, "limited.bin")
    if not (os.path.isfile(name) and os.path.getsize(name) == size):
        os.makedirs(src, exist_ok=True)
        with open(name, "wb") as fh:
            fh.write(os.urandom(size))
    s = servers[0]

    def make():
        cmd, local, dst, env = run_skyhaul(s, src, 1, True, False)
        return cmd + ["--limit-rate", "%dk" % limit_kib], local, dst, env

    took = safe(lambda: run_once(make, src))
    achieved = None if took is None else size / took / 1024
    case = "%s, --limit-rate %d KiB/s, %d MiB, achieved KiB/s" % (s.name, limit_kib,
                                                                 size >> 20)
    if achieved is None:
        ROWS.append((case, None, "limit", limit_kib, None, "run failed"))
        return
    ratio = achieved / limit_kib
    ROWS.append((case, achieved, "limit", limit_kib, ratio, "%s (0.95 to 1.05)" % (
        "met" if 0.95 <= ratio <= 1.05 else "MISSED")))
    log("rate limit: %.1f s, %.0f KiB/s of %d, ratio %.3f" % (took, achieved, limit_kib, ratio))


# --------------------------------------------------------------------------------------------
# A wide-area link: two namespaces joined by netdelay (bench/wan-link)


class WanLink:
    def __init__(self, delay_ms, rate_mbit):
        self.proc = subprocess.Popen(
            [os.path.join(os.path.dirname(__file__), "wan-link"), "up",
             os.path.join(ARGS.build, "bench", "netdelay"), str(delay_ms), str(rate_mbit)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "READY":
            self.proc.kill()
            raise RuntimeError("the WAN link did not come up: " + self.proc.stderr.read()[-400:])

    def close(self):
        """Tears the link down; returns {direction: (packets, bytes)} as netdelay counted."""
        self.proc.terminate()
        try:
            _, err = self.proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        counts = {}
        for line in err.splitlines():
            parts = line.replace(",", "").split()
            if len(parts) >= 6 and parts[0] == "netdelay:" and parts[3] == "packets":
                counts[parts[1].rstrip(":")] = (int(parts[2]), int(parts[4]))
        return counts


def in_client(cmd):
    return ["ip", "netns", "exec", WAN_CLIENT] + cmd


def make_file_tree(path, files, per_folder=50, size=4096):
    """files files of size bytes, per_folder to a folder."""
    if os.path.isdir(path):
        return
    tmp = path + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    for i in range(files):
        folder = os.path.join(tmp, "d%03d" % (i // per_folder))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%03d.bin" % (i % per_folder)), "wb") as fh:
            fh.write(os.urandom(size))
    os.rename(tmp, path)


def wan_skyhaul(server, src, threads, passive, reuse, build=None):
    top, local = server.fresh()
    cfg = skyhaul_config(src, "%s:%d" % (WAN_ADDR, server.port), top, threads, passive, reuse)
    return in_client([os.path.join(build or ARGS.build, "skyhaul"), "--upload", cfg]), local, \
        local, skyhaul_env(baseline_state(build))


def wan_lftp_mirror(server, src, threads):
    top, local = server.fresh()
    script = lftp_mode(True) + "open -u anonymous,bench@example.com ftp://%s:%d; " \
        "mirror -R --parallel=%d %s %s" % (WAN_ADDR, server.port, threads, src, top)
    return in_client(["lftp", "-c", script]), local, local, None


def wan_lftp_put(server, src):
    top, local = server.fresh()
    script = lftp_mode(True) + "open -u anonymous,bench@example.com ftp://%s:%d; " \
        "cd %s; put %s" % (WAN_ADDR, server.port, top, os.path.join(src, "big.bin"))
    return in_client(["lftp", "-c", script]), local, local, None


SINK = """
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5001)); s.listen(1); print("up", flush=True)
c, _ = s.accept()
while c.recv(1 << 20):
    pass
"""
SOURCE = """
import socket, sys
c = socket.create_connection((sys.argv[1], 5001)); b = b"x" * (1 << 20)
for _ in range(int(sys.argv[2])):
    c.sendall(b)
c.close()
"""


def forwarder_ceiling(mib=200):
    """What netdelay moves without delay or rate limit, sharing the cores with both ends: one
    TCP stream of mib MiB. Returns (MB/s, packets/s in both directions together)."""
    link = WanLink(0, 0)
    try:
        sink = subprocess.Popen(["ip", "netns", "exec", WAN_SERVER, "/usr/bin/python3", "-c",
                                 SINK, WAN_ADDR], stdout=subprocess.PIPE, text=True)
        sink.stdout.readline()
        t0 = time.perf_counter()
        subprocess.run(in_client(["/usr/bin/python3", "-c", SOURCE, WAN_ADDR, str(mib)]),
                       check=True, timeout=300)
        sink.wait(60)
        elapsed = time.perf_counter() - t0
    finally:
        counts = link.close()
    packets = sum(p for p, _ in counts.values())
    return mib * (1 << 20) / elapsed / 1e6, packets / elapsed


def folder_count(src):
    return sum(1 for _, _, f in os.walk(src) if f)


def wan(work, delay_ms, rate_mbit):
    runs = ARGS.wan_runs
    small = os.path.join(work, "trees", "wan-small-%d" % ARGS.wan_files)
    make_file_tree(small, ARGS.wan_files)
    big_dir = os.path.join(work, "trees", "wan-big-%d" % ARGS.wan_big_mb)
    big = os.path.join(big_dir, "big.bin")
    if "big" in ARGS.wan_only and (not os.path.isfile(big) or
                                   os.path.getsize(big) != ARGS.wan_big_mb << 20):
        os.makedirs(big_dir, exist_ok=True)
        with open(big, "wb") as fh:
            for _ in range(ARGS.wan_big_mb):
                fh.write(os.urandom(1 << 20))

    # The forwarder's ceiling bounds the rows that move data; an unchanged rerun moves listings.
    if "small" in ARGS.wan_only or "big" in ARGS.wan_only:
        mbps, pps = forwarder_ceiling()
        log("forwarder ceiling: %.0f MB/s, %.0f packets/s" % (mbps, pps))
        WAN_NOTES.append("The forwarder alone (no delay, no rate limit, one TCP stream through "
                         "it, sharing the cores with both ends) moved %.0f MB/s and %.0f "
                         "packets/s." % (mbps, pps))
    # In a loopback run the rows name the link; the table of --wan names it in its header.
    where = "" if ARGS.wan else "%d ms round trip, " % (2 * delay_ms)
    link = WanLink(delay_ms, rate_mbit)
    server = None
    try:
        # A folder of its own: a loopback vsftpd of the same run may be serving vsftpd-root.
        server = start_vsftpd(work, 2121, WAN_ADDR, WAN_SERVER, name="vsftpd-wan")
        files = ARGS.wan_files
        for threads in ARGS.wan_threads if "small" in ARGS.wan_only else []:
            t = side_by_side(with_baseline([
                ("lftp", lambda: wan_lftp_mirror(server, small, threads)),
                ("reuse", lambda b=None: wan_skyhaul(server, small, threads, True, True, b)),
                ("per-file", lambda b=None: wan_skyhaul(server, small, threads, True, False,
                                                        b)),
            ], ["reuse", "per-file"]), small, runs)
            tag = where + "vsftpd, %d x 4 KiB, %d thr, passive" % (files, threads)
            row(tag + ", reuse on", t["reuse"], "lftp mirror", t["lftp"], limit=0.6)
            row(tag + ", a connection per file", t["per-file"], "lftp mirror", t["lftp"])
            before_after(tag + ", reuse on", "reuse")
            before_after(tag + ", a connection per file", "per-file")
            for name in ("reuse", "per-file", "lftp"):
                if t[name]:
                    rtts = t[name] * threads / files / (2 * delay_ms / 1000)
                    log("%s, %d thr: %.1f round trips per file" % (name, threads, rtts))
                    WAN_NOTES.append("%s at %d threads: %.1f round trips per file (time x "
                                     "threads / files / round trip)." % (
                                         {"reuse": "Skyhaul reuse+passive",
                                          "per-file": "Skyhaul, a connection per file",
                                          "lftp": "lftp mirror"}[name], threads, rtts))
        if "incr" in ARGS.wan_only:
            threads = 7
            med, resent, rounds = rerun_pair(server, small, threads, WAN_ADDR, runs, in_client)
            tag = where + "vsftpd, %d x 4 KiB, unchanged rerun, %d thr, passive, reuse on" % (
                files, threads)
            row(tag + (", files sent again in %d reruns" % len(resent) if resent else ""),
                med["sky"], "lftp mirror --only-newer", med["lftp"], limit=1.0)
            before_after(tag, "sky", rounds)
            for name, label in (("sky", "Skyhaul, unchanged rerun"),
                                ("lftp", "lftp mirror --only-newer, unchanged rerun")):
                if med[name]:
                    WAN_NOTES.append("%s of %d files in %d folders at %d threads: %.0f "
                                     "round trips in all (time / round trip)." % (
                                         label, files, folder_count(small), threads,
                                         med[name] / (2 * delay_ms / 1000)))
        if "big" in ARGS.wan_only:
            t = side_by_side(with_baseline([
                ("sky", lambda b=None: wan_skyhaul(server, big_dir, 1, True, False, b)),
                ("lftp", lambda: wan_lftp_put(server, big_dir)),
            ], ["sky"]), big_dir, runs)
            tag = where + "vsftpd, %d MB, passive" % ARGS.wan_big_mb
            row(tag, t["sky"], "lftp put", t["lftp"])
            before_after(tag, "sky")
    finally:
        if server:
            server.stop()
            shutil.rmtree(server.area, ignore_errors=True)
        link.close()


WAN_NOTES = []


def write_wan_table(path, started, delay_ms, rate_mbit):
    lines = [
        "# Skyhaul benchmark over a wide-area link",
        "",
        "Date: %s. Cores: %d. Load average at the start: %s; at the end: %s." % (
            started.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), START_LOAD, load_average()),
        "",
        "Client and vsftpd in two network namespaces joined by bench/netdelay: %d ms each way "
        "(a %d ms round trip), %d Mbit/s each way. Times are wall seconds, the median of %d "
        "runs after a warm-up, the compared commands in turns; every run's server tree was "
        "compared byte for byte with the source. Ratio = Skyhaul / peer (lower is better). "
        "Passive mode everywhere; lftp with `mirror -R --parallel=N` and `put`. The unchanged "
        "rerun row times only the second and later uploads of a tree already on the server: "
        "Skyhaul with Skip unchanged files against `mirror -R --only-newer`." % (
            delay_ms, 2 * delay_ms, rate_mbit, ARGS.wan_runs),
        "",
        "| case | Skyhaul | peer | peer value | ratio | target |",
        "|---|---:|---|---:|---:|---|",
    ]
    for case, sky, label, peer, ratio, verdict in ROWS:
        lines.append("| %s | %s | %s | %s | %s | %s |" % (
            case, "failed" if sky is None else "%.3f" % sky, label,
            "failed" if peer is None else "%.3f" % peer,
            "failed" if ratio is None else "%.2f" % ratio, verdict))
    lines.append("")
    lines += ["- " + n for n in WAN_NOTES]
    lines += before_after_lines()
    text = "\n".join(lines) + "\n"
    with open(path, "w") as fh:
        fh.write(text)
    print(text)


def write_table(path, started):
    lines = [
        "# Skyhaul benchmark",
        "",
        "Date: %s. Cores: %d. Load average at the start: %s; at the end: %s." % (
            started.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), START_LOAD, load_average()),
        "",
        "Times are wall seconds, the median of %d runs after a warm-up unless the case says "
        "otherwise. The commands compared in a row ran in turns, one round of each at a time, so "
        "that drifts of the machine fall on all alike; every run's server tree was compared byte "
        "for byte with the source. "
        "Ratio = Skyhaul / peer (lower is better). Servers on 127.0.0.1: vsftpd and pure-ftpd, "
        "anonymous upload into a fresh folder per run. The mode with a connection per file (the "
        "default, without connection reuse) is measured at %s threads, with %d runs after a warm-up for the target case "
        "and a single run otherwise: every file costs the server a login. The 1 GiB rows take "
        "the median of %d rounds: single uploads there swing by a third, for every client "
        "alike. The log of the run lists every round's time." % (
            ARGS.runs, " and ".join(map(str, ARGS.slow_threads)), ARGS.slow_runs,
            max(ARGS.runs, ARGS.big_runs)),
        "",
        "| case | Skyhaul | peer | peer value | ratio | target |",
        "|---|---:|---|---:|---:|---|",
    ]
    def num(v, fmt="%.3f"):
        return "failed" if v is None else fmt % v

    for case, sky, label, peer, ratio, verdict in ROWS:
        lines.append("| %s | %s | %s | %s | %s | %s |" % (case, num(sky), label.replace("|", "\\|"),
                                                         num(peer),
                                                         num(ratio, "%.2f"), verdict))
    if NOTES:
        lines.append("")
        lines += ["- " + n for n in NOTES]
    lines += before_after_lines()
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as fh:
        fh.write(text)
    print(text)


def main():
    global ARGS, FTP_UID, FTP_GID, LOG_FILE, START_LOAD
    START_LOAD = load_average()
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--pure-ftpd", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", "5")))
    ap.add_argument("--big-runs", type=int, default=int(os.environ.get("BENCH_BIG_RUNS", "9")))
    ap.add_argument("--slow-runs", type=int, default=int(os.environ.get("BENCH_SLOW_RUNS", "3")))
    ap.add_argument("--threads", type=int, nargs="*", default=[1, 7, 20])
    # Thread counts measured without reuse as well (2000 logins in a row take about a minute).
    ap.add_argument("--slow-threads", type=int, nargs="*", default=[1, 7, 20])
    ap.add_argument("--servers", nargs="*", default=["vsftpd", "pure-ftpd"])
    # journal, listing-cap and wan (the cases of --wan, in this run's table) are not in the
    # default set: ask for them by name.
    ap.add_argument("--only", nargs="*",
                    choices=["small", "big", "scale", "idle", "tls", "incr", "journal",
                             "listing-cap", "wan", "ratelimit"],
                    default=["small", "big", "scale", "idle", "tls", "incr", "ratelimit"])
    ap.add_argument("--journal-files", type=int, default=100000)
    # An older build's folder (holding its skyhaul), run in turns with the present build in the
    # small, incr, big, tls, wan and journal rows; bench/run makes one from BENCH_BASELINE.
    ap.add_argument("--baseline-build")
    ap.add_argument("--baseline-label", default="the baseline build")
    # The change (%) a before-and-after row may always show, however close the before rounds.
    ap.add_argument("--within-floor", type=float, default=0.0)
    ap.add_argument("--listing-entries", type=int, default=1000001)
    ap.add_argument("--listing-runs", type=int, default=3)
    # --wan: only the wide-area cases, through netdelay; the table goes to wan.md beside --out.
    ap.add_argument("--wan", action="store_true")
    ap.add_argument("--wan-delay-ms", type=int, default=25)
    ap.add_argument("--wan-rate-mbit", type=int, default=100)
    ap.add_argument("--wan-files", type=int, default=2000)
    ap.add_argument("--wan-big-mb", type=int, default=100)
    ap.add_argument("--wan-threads", type=int, nargs="*", default=[7, 20])
    ap.add_argument("--wan-runs", type=int, default=int(os.environ.get("BENCH_WAN_RUNS", "3")))
    ap.add_argument("--wan-only", nargs="*", choices=["small", "incr", "big"],
                    default=["small", "incr", "big"])
    ARGS = ap.parse_args()
    if ARGS.wan:
        ARGS.out = os.path.join(os.path.dirname(ARGS.out), "wan.md")
    LOG_FILE = os.path.splitext(ARGS.out)[0] + ".log"
    os.makedirs(os.path.dirname(os.path.abspath(LOG_FILE)), exist_ok=True)
    open(LOG_FILE, "w").close()
    ARGS.build = os.path.abspath(ARGS.build)
    if ARGS.baseline_build and not os.access(os.path.join(ARGS.baseline_build, "skyhaul"),
                                             os.X_OK):
        ap.error("--baseline-build: no skyhaul in " + ARGS.baseline_build)
    if ARGS.baseline_build:
        ARGS.baseline_build = os.path.abspath(ARGS.baseline_build)
    # The journals of the rows that name no state folder of their own start empty each time.
    shutil.rmtree(os.path.join(ARGS.work, "state", "rows"), ignore_errors=True)
    shutil.rmtree(os.path.join(ARGS.work, "state", "rows-baseline"), ignore_errors=True)
    ftp = pwd.getpwnam("ftp")
    FTP_UID, FTP_GID = ftp.pw_uid, ftp.pw_gid
    started = datetime.datetime.now()
    log("load average at the start: " + START_LOAD)
    if ARGS.wan:
        wan(ARGS.work, ARGS.wan_delay_ms, ARGS.wan_rate_mbit)
        write_wan_table(ARGS.out, started, ARGS.wan_delay_ms, ARGS.wan_rate_mbit)
        return

    trees = os.path.join(ARGS.work, "trees")
    small = os.path.join(trees, "small")
    big_dir = os.path.join(trees, "big")
    scale_tree = os.path.join(trees, "scale")
    log("preparing trees")
    make_small_tree(small)
    if "big" in ARGS.only or "tls" in ARGS.only:
        make_big_tree(big_dir)
    if "scale" in ARGS.only:
        make_scale_tree(scale_tree)
    journal_tree = os.path.join(trees, "journal-%d" % ARGS.journal_files)
    if "journal" in ARGS.only:
        make_file_tree(journal_tree, ARGS.journal_files, per_folder=100, size=1024)
    one_file = os.path.join(trees, "one")
    if not os.path.isdir(one_file):
        os.makedirs(one_file)
        open(os.path.join(one_file, "e000"), "wb").close()

    servers = []
    try:
        if "vsftpd" in ARGS.servers:
            servers.append(start_vsftpd(ARGS.work, 2121))
        if "pure-ftpd" in ARGS.servers:
            servers.append(start_pureftpd(ARGS.work, 2122, ARGS.pure_ftpd))
        if "small" in ARGS.only:
            small_files(servers, small)
        if "incr" in ARGS.only:
            unchanged_rerun(servers, small)
        if "journal" in ARGS.only:
            journal(servers, journal_tree)
        if "listing-cap" in ARGS.only:
            listing_cap(ARGS.work)
        if "big" in ARGS.only:
            settle()
            big_file(servers, big_dir)
        if "scale" in ARGS.only:
            scale(scale_tree, one_file)
        if "idle" in ARGS.only:
            idle(small)
        if "ratelimit" in ARGS.only:
            rate_limit(servers, ARGS.work)
        if "tls" in ARGS.only:
            settle()
            tls(ARGS.work, small, big_dir)
        if "wan" in ARGS.only:
            settle()
            wan(ARGS.work, ARGS.wan_delay_ms, ARGS.wan_rate_mbit)
            NOTES.append("The rows that name a round trip ran over bench/netdelay between two "
                         "network namespaces: %d ms each way, %d Mbit/s each way, the median of "
                         "%d runs after a warm-up (`--wan-runs`)." % (
                             ARGS.wan_delay_ms, ARGS.wan_rate_mbit, ARGS.wan_runs))
            NOTES.extend(WAN_NOTES)
    finally:
        for s in servers:
            s.stop()
            shutil.rmtree(s.area, ignore_errors=True)
    write_table(ARGS.out, started)


if __name__ == "__main__":
    main()
