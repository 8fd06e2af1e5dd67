# Reads the lines skyhaul --upload --json wrote for the run_output test's job (three files,
# b.txt refused on both attempts) and prints every way they differ from what is documented:
# each line one JSON object with "event" and "time", the start first, one "file" event per
# file, the summary last with the process's exit code.
# Usage: check_json_events.py EVENTS_FILE EXIT_CODE SOURCE_FOLDER
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
code = int(sys.argv[2])
src = sys.argv[3]
problems = []
events = []
for n, line in enumerate(lines, 1):
    try:
        e = json.loads(line)
    except ValueError as x:
        problems.append("line %d is no JSON (%s): %r" % (n, x, line))
        continue
    if not isinstance(e, dict) or not isinstance(e.get("event"), str):
        problems.append("line %d has no event: %r" % (n, line))
        continue
    if not isinstance(e.get("time"), str):
        problems.append("line %d has no time: %r" % (n, line))
    events.append(e)
if not events or events[0]["event"] != "start":
    problems.append("the first event is not start")
else:
    s = events[0]
    if s.get("source") != src or s.get("files") != 3 or s.get("bytes") != 15:
        problems.append("start: %r" % s)
    if not str(s.get("target", "")).startswith("ftp://127.0.0.1:"):
        problems.append("start target: %r" % s)
if not events or events[-1]["event"] != "summary":
    problems.append("the last event is not summary")
else:
    s = events[-1]
    want = {"files": 3, "uploaded": 2, "failed": 1, "skipped": 0, "exit_code": code}
    for k, v in want.items():
        if s.get(k) != v:
            problems.append("summary %s is %r, not %r" % (k, s.get(k), v))
files = {e["path"]: e for e in events if e["event"] == "file"}
if len([e for e in events if e["event"] == "file"]) != 3:
    problems.append("not one file event per file: %r" % [e for e in events if e["event"] == "file"])
for name, size in (("a.txt", 5), ("c.txt", 6)):
    e = files.get(src + "/" + name)
    if not e or e.get("outcome") != "uploaded" or e.get("bytes") != size or \
            e.get("error") is not None or e.get("attempts") != 1 or \
            e.get("server_path") != "up/" + name:
        problems.append("%s: %r" % (name, e))
b = files.get(src + "/b.txt")
if not b or b.get("outcome") != "failed" or b.get("attempts") != 2 or \
        "b.txt" not in str(b.get("error")) or not str(b.get("reply")).startswith("550"):
    problems.append("b.txt: %r" % b)
tries = [e for e in events if e["event"] == "attempt_failed"]
if [e.get("attempt") for e in tries] != [1, 2] or any(e.get("max_attempts") != 2 for e in tries):
    problems.append("attempts: %r" % tries)
if problems:
    print("\n".join(problems))
