#!/usr/bin/python3
"""The fault sweep of the end-to-end cases (cases/faults.sh), run inside the
sandbox: a small product that gives every install step work, cut off before
a chosen system call of a command, then the same command run again, and
what must hold afterwards checked.

A cut is deterministic: an uncut run of the same command from the same state
is traced first (strace, the tool's own calls; its children are not cut),
and the k-th call of that trace is the n-th call of its kind, so strace's
fault injection (-e inject=KIND:signal=KILL:when=n, or another signal)
stops the tool on entering exactly that call; a fatal signal at the entry
stop means the call is never made.

usage: faults.py sweep FAMILY [--signal NAME] [--points LIST] [--stride N]
       faults.py signals [NAME...] | closed-streams
       faults.py reset | install [KIND N [SIGNAL]] | point KIND TEXT WHICH
       faults.py check either|installed
FAMILY: install (cut the install), recovery (cut a retry's recovery after a
cut install), uninstall (cut --uninstall-product), abandon (cut the
install, then the administrator's --uninstall-product instead of a retry). The default points are
every STRIDE-th (4) call that changes something; with STOWHAND_FULL_SWEEP=1
every call. One line per failing point, a summary, and
exit status 1 when a point failed.
"""
import json
import os
import re
import shutil
import signal
import stat
import subprocess

# The tool runs under strace here: in the sanitizer build its leak check
# could not stop its threads at exit (LeakSanitizer fails when traced).
if os.environ.get("ASAN_OPTIONS") is not None:
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ["ASAN_OPTIONS"], "detect_leaks=0"]))
import sys

TOOL = os.environ.get("STOWHAND", "/opt/stowhand/bin/stowhand")
E2E = "/var/tmp/e2e"
NAME = "Alpha Keys"
DOWNLOADS = "/Users/Shared/Downloads"
PRODUCT = DOWNLOADS + "/Alpha"
TEMPLATE = E2E + "/faults-template"
INSTALL = "/Library/Application Support/Quillmoor/Alpha Keys"
CONTENT_VOLUME = "/Volumes/Content"
CONTENT = CONTENT_VOLUME + "/Alpha Keys"
SERVICE = "/Library/Application Support/Native Instruments/Service Center"
DATABASE = "/Users/Shared/NI Resources/dist_database/Quillmoor/Alpha Keys"
IMAGES = "/Users/Shared/NI Resources/image/Quillmoor/Alpha Keys"
PREFERENCES = "/Library/Preferences"
VST = "/Library/Audio/Plug-Ins/VST/Quillmoor"
VST3 = "/Library/Audio/Plug-Ins/VST3"
AU = "/Library/Audio/Plug-Ins/Components"
AAX = "/Library/Application Support/Avid/Audio/Plug-Ins"
RECEIPTS = "/Library/Application Support/Stowhand/Receipts"
TEMPORARY_PREFIX = ".stowhand-"
EXIT_NO_RECEIPT = 41

INSTALL_COMMAND = [TOOL, "--install-products", PRODUCT + "|" + NAME,
                   "--installationPath", INSTALL, "--blobPath", CONTENT,
                   "--sharedUserPath", CONTENT + "/Library"]
UNINSTALL_COMMAND = [TOOL, "--uninstall-product", NAME]
VERIFY_COMMAND = [TOOL, "--verify-product", NAME]
ENVIRONMENT = dict(os.environ, SUDO_USER="alice")

# The product: relative path -> ("file", content) or ("link", text); the
# files the install deliberately discards are in DISCARDED.
PRODUCT_ENTRIES = {
    "NKS_Resources/Alpha Keys.xml": ("file", "service center"),
    "NKS_Resources/dist_database/products.db": ("file", "database"),
    "NKS_Resources/dist_database/index/ids.db": ("file", "ids"),
    "NKS_Resources/image/artwork.png": ("file", "artwork"),
    "NKS_Resources/image/Alpha Keys/logo.png": ("file", "logo"),
    "NKS_Resources/NKS/Factory/preset-1.nksf": ("file", "preset 1"),
    "NKS_Resources/NKS/Factory/preset-2.nksf": ("file", "preset 2"),
    "NKS_Resources/NKS/Factory/preset-3.nksf": ("file", "preset 3"),
    "NKS_Resources/com.quillmoor.alphakeys.plist": ("file", "preference"),
    "VST/Alpha Keys.vst/Contents/Info.plist": ("file", "vst2 info"),
    "VST/Alpha Keys.vst/Contents/MacOS/Alpha Keys": ("file", "vst2 code"),
    "Samples/a.blob": ("file", "sample a " * 200),
    "Samples/b.blob": ("file", "sample b " * 200),
    "Samples/latest.blob": ("link", "a.blob"),
    "VST3/Alpha Keys.vst3/Contents/Info.plist": ("file", "vst3 info"),
    "VST3/Alpha Keys.vst3/Contents/MacOS/Alpha Keys": ("file", "vst3 code"),
    "VST3/Alpha Keys.vst3/Contents/Resources/Info.plist": ("link", "../Info.plist"),
    "VST3/Alpha Keys.vst3/Contents/Resources/tone.blob": ("file", "tone"),
    "AU/Alpha Keys.component/Contents/Info.plist": ("file", "au info"),
    "AAX/Alpha Keys.aaxplugin/Contents/Info.plist": ("file", "aax info"),
    "License.txt": ("file", "license"),
    "Documentation/manual.txt": ("file", "manual"),
    "Documentation/Current": ("link", "manual.txt"),
}
DISCARDED = {"NKS_Resources/readme.txt": ("file", "dropped with the resources folder")}


def destination_of(relative):
    """Where the install puts the product entry |relative|."""
    rules = [
        ("NKS_Resources/dist_database/", DATABASE),
        ("NKS_Resources/image/", IMAGES),
        ("NKS_Resources/NKS/", INSTALL + "/NKS"),
    ]
    if relative == "NKS_Resources/" + NAME + ".xml":
        return SERVICE + "/" + NAME + ".xml"
    for prefix, folder in rules:
        if relative.startswith(prefix):
            return folder + "/" + relative[len(prefix):]
    if relative.startswith("NKS_Resources/") and relative.endswith(".plist"):
        return PREFERENCES + "/" + relative[len("NKS_Resources/"):]
    if relative.endswith(".blob"):
        return CONTENT + "/" + relative
    for prefix, folder in [("VST/", VST), ("VST3/", VST3), ("AU/", AU), ("AAX/", AAX)]:
        if relative.startswith(prefix):
            return folder + "/" + relative[len(prefix):]
    return INSTALL + "/" + relative


def write_entries(root, entries):
    for relative, (kind, value) in entries.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "link":
            os.symlink(value, path)
        else:
            with open(path, "w") as output:
                output.write(value)


def remove(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def reset():
    """The state before the install: the product folder unpacked afresh, an
    old installation path, nothing of the product installed, no receipt."""
    if not os.path.isdir(TEMPLATE):
        write_entries(TEMPLATE, {**PRODUCT_ENTRIES, **DISCARDED})
    for path in [PRODUCT, INSTALL, CONTENT, DATABASE, IMAGES, RECEIPTS,
                 SERVICE + "/" + NAME + ".xml", PREFERENCES + "/com.quillmoor.alphakeys.plist",
                 VST + "/Alpha Keys.vst", VST3 + "/Alpha Keys.vst3",
                 AU + "/Alpha Keys.component", AAX + "/Alpha Keys.aaxplugin"]:
        remove(path)
    # What a cut run of an earlier point left under a temporary name (the
    # families whose retry settles it leave none).
    for path in temporaries():
        remove(path)
    # The receipt folder's parent stays: every run then makes the same calls.
    for folder in [DOWNLOADS, SERVICE, os.path.dirname(RECEIPTS)]:
        os.makedirs(folder, exist_ok=True)
    shutil.copytree(TEMPLATE, PRODUCT, symlinks=True)
    write_entries(INSTALL, {"old.txt": ("file", "from the last version")})
    os.sync()


def settle():
    """reset() after one uncut install: the folders above the product's
    places that a first install makes (and a reset leaves) are there, so
    every later run makes the same calls as the traced one."""
    reset()
    run(INSTALL_COMMAND)
    reset()


def run(command, cut=None, sig="KILL"):
    """Runs |command| (cut before the call |cut| = (kind, n) with signal
    |sig|); returns its exit status (128 + signal when killed)."""
    if cut is not None:
        kind, number = cut
        command = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + kind,
                   "-e", "inject=%s:signal=%s:when=%d" % (kind, sig, number)] + command
    with open(E2E + "/stdout", "w") as out, open(E2E + "/stderr", "w") as err:
        status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=ENVIRONMENT).returncode
    if cut is not None and status < 0:
        status = 128 - status
    return status


CALL_LINE = re.compile(r"^([a-z0-9_]+)\(")
# The calls that change a file system (or make a change durable).
CHANGING = {"rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "mkdir",
            "mkdirat", "symlink", "symlinkat", "link", "linkat", "write", "pwrite64",
            "writev", "fsync", "fdatasync", "syncfs", "ftruncate", "fchown", "fchownat",
            "fchmod", "fchmodat", "utimensat", "copy_file_range", "sendfile",
            "fsetxattr", "openat", "open", "exit_group"}


def trace(command):
    """The tool's calls in an uncut run of |command|: a list of (kind, n,
    whether it changes something, the trace line), n counting the calls of
    that kind so far; and the run's status."""
    path = E2E + "/trace"
    status = run(["strace", "-qq", "-o", path] + command)
    calls, seen = [], {}
    with open(path) as lines:
        for line in lines:
            match = CALL_LINE.match(line)
            if not match:
                continue
            kind = match.group(1)
            seen[kind] = seen.get(kind, 0) + 1
            changing = kind in CHANGING and (kind not in ("openat", "open") or "O_CREAT" in line)
            calls.append((kind, seen[kind], changing, line))
    return calls, status


def choose_points(calls, stride):
    """1-based indexes into |calls| to cut at: all of them with
    STOWHAND_FULL_SWEEP=1, else every STRIDE-th call that changes something
    (each step of the command changes something, so each is cut) and the
    last call."""
    if os.environ.get("STOWHAND_FULL_SWEEP") == "1":
        # Not the tool's own execve: strace starts the tool with it and
        # cannot stop it there (the run is never cut).
        return [index for index, call in enumerate(calls, 1) if call[0] != "execve"]
    changing = [index for index, call in enumerate(calls, 1) if call[2]]
    return changing[stride // 2::stride] + [len(calls)]


# --- What must hold.

def entry_at(path):
    """("file", content), ("link", text), ("folder", None) or None."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    except NotADirectoryError:
        return None
    if stat.S_ISLNK(status.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISREG(status.st_mode):
        with open(path, errors="replace") as data:
            return ("file", data.read())
    if stat.S_ISDIR(status.st_mode):
        return ("folder", None)
    return ("other", None)


def temporaries():
    """Entries under the tool's temporary names in the places it writes."""
    found = []
    for top in [RECEIPTS, INSTALL, CONTENT_VOLUME, DATABASE, IMAGES, PREFERENCES, SERVICE,
                VST, VST3, AU, AAX, DOWNLOADS]:
        for folder, folders, files in os.walk(top):
            for name in folders + files:
                if name.startswith(TEMPORARY_PREFIX):
                    found.append(os.path.join(folder, name))
    return found


def entry_path(receipt, entry):
    """The whole path of a receipt's entry: its destination and the path below it."""
    folder = receipt["destinations"][entry["in"]]
    return folder + "/" + entry["path"] if entry["path"] else folder


def read_receipt():
    """The product's receipt (the one JSON file of the store), or None."""
    if not os.path.isdir(RECEIPTS):
        return None
    for name in os.listdir(RECEIPTS):
        if name.endswith(".json"):
            with open(os.path.join(RECEIPTS, name)) as text:
                try:
                    receipt = json.load(text)
                except ValueError:
                    return {"unreadable": name}
            if receipt.get("product") == NAME:
                return receipt
    return None


# FAULTS_TOLERATE (a comma list of problem words, set by faults.sh): the
# problems of causes being fixed elsewhere. A point or run whose problems
# are all tolerated is reported and counted apart; a command whose only
# problems are tolerated ones exits 77 (a skip), never 0.
TOLERATED = set(filter(None, os.environ.get("FAULTS_TOLERATE", "").split(",")))
tolerated_seen = 0


def is_failing(problems):
    """Whether |problems| hold one not tolerated; counts tolerated ones."""
    global tolerated_seen
    if not problems:
        return False
    if all(word in TOLERATED for word, _ in problems):
        tolerated_seen += 1
        return False
    return True


def outcome(failing):
    return 1 if failing else (77 if tolerated_seen else 0)


def journals():
    if not os.path.isdir(RECEIPTS):
        return []
    return [name for name in os.listdir(RECEIPTS) if name.endswith(".journal")]


def check_either(exempt=()):
    """After a cut: every entry of the product is installed or still in the
    product folder (or its destination is in |exempt|). Returns the
    problems, one word and details each."""
    lost = [relative for relative, expected in PRODUCT_ENTRIES.items()
            if destination_of(relative) not in exempt
            and entry_at(destination_of(relative)) != expected
            and entry_at(os.path.join(PRODUCT, relative)) != expected]
    return [("lost", ", ".join(lost))] if lost else []


def check_installed(status):
    """After the retry that must succeed: exit 0, everything installed, the
    product folder gone, no journal, no temporaries, a complete receipt that
    names exactly the installed entries, and verify says so."""
    problems = check_either()
    if status != 0:
        with open(E2E + "/stderr") as err:
            problems.append(("retry-fails", "exit %d: %s" % (status, err.read().strip()[:200])))
    missing = [relative for relative, expected in PRODUCT_ENTRIES.items()
               if entry_at(destination_of(relative)) != expected]
    if missing and status == 0:
        problems.append(("exit-0-not-installed", ", ".join(missing)))
    if os.path.lexists(PRODUCT) and status == 0:
        problems.append(("product-folder-stays", ""))
    if journals():
        problems.append(("journal-stays", " ".join(journals())))
    left = temporaries()
    if left:
        problems.append(("leftovers", " ".join(left)))
    receipt = read_receipt()
    if receipt is None or "unreadable" in receipt:
        problems.append(("no-receipt", ""))
    else:
        named = {entry_path(receipt, entry) for entry in receipt.get("entries", [])
                 if entry.get("kind") in ("file", "link")}
        installed = {destination_of(relative) for relative, expected in PRODUCT_ENTRIES.items()
                     if entry_at(destination_of(relative)) == expected}
        if named != installed or receipt.get("complete") is not True:
            problems.append(("receipt-untruthful", "complete=%s, omits %d (%s), names %d more" % (
                receipt.get("complete"), len(installed - named),
                ", ".join(sorted(installed - named)[:2]), len(named - installed))))
        verify = run(VERIFY_COMMAND)
        if verify != 0:
            problems.append(("verify-fails", "exit %d" % verify))
    return problems


def exchange_records():
    if not os.path.isdir(RECEIPTS):
        return []
    return [name for name in os.listdir(RECEIPTS) if name.endswith(".exchange")]


def check_abandoned(status, receipt):
    """After the administrator's uninstall of a cut install (no receipt yet):
    exit 0 (41 when the cut came before anything was written down), nothing
    lost (each entry installed or back in the product folder), no journal,
    no exchange record, no temporaries. What the cut install's |receipt|
    names (it had finished) goes with the uninstall."""
    named = set() if receipt is None else {
        entry_path(receipt, entry) for entry in receipt.get("entries", [])}
    problems = [(word, details) for word, details in check_either(exempt=named)]
    if status not in (0, EXIT_NO_RECEIPT):
        with open(E2E + "/stderr") as err:
            problems.append(("uninstall-fails", "exit %d: %s" % (status, err.read().strip()[:200])))
    if journals():
        problems.append(("journal-stays", " ".join(journals())))
    if exchange_records():
        problems.append(("exchange-record-stays", " ".join(exchange_records())))
    left = temporaries()
    if left:
        problems.append(("leftovers", " ".join(left)))
    return problems


def check_uninstalled(status):
    """After the uninstall that must succeed: exit 0, nothing of the product
    left at its places, no receipt, no temporaries."""
    problems = []
    left = [relative for relative in PRODUCT_ENTRIES if entry_at(destination_of(relative))]
    # A retry after an uninstall that had finished finds no receipt (41).
    if status != 0 and not (status == EXIT_NO_RECEIPT and not left):
        with open(E2E + "/stderr") as err:
            problems.append(("retry-fails", "exit %d: %s" % (status, err.read().strip()[:200])))
    if left:
        problems.append(("left-installed", ", ".join(left)))
    if read_receipt() is not None:
        problems.append(("receipt-stays", ""))
    if temporaries():
        problems.append(("leftovers", " ".join(temporaries())))
    return problems


# --- The families.

def cut_and_retry(family, point_call, sig, first_cut):
    """One point: the state set up, the command cut at |point_call|, then
    run again. Returns (cut status, problems)."""
    reset()
    if family in ("install", "abandon"):
        status = run(INSTALL_COMMAND, point_call[:2], sig)
    elif family == "recovery":
        run(INSTALL_COMMAND, first_cut[:2])
        status = run(INSTALL_COMMAND, point_call[:2], sig)
    else:
        if run(INSTALL_COMMAND) != 0:
            return None, [("setup-install-fails", "")]
        status = run(UNINSTALL_COMMAND, point_call[:2], sig)
    if family == "uninstall":
        return status, check_uninstalled(run(UNINSTALL_COMMAND))
    if family == "abandon":
        receipt = read_receipt()
        uninstalled = run(UNINSTALL_COMMAND)
        with open(E2E + "/stderr") as err:
            folder_gone = "its product folder" in err.read()
        if uninstalled == 1 and folder_gone and not os.path.lexists(PRODUCT):
            # Cut once every file was placed and the emptied product folder
            # removed: nothing to put back into, so the uninstall refuses
            # and the journal stays; the user's retry finishes the install.
            return status, check_installed(run(INSTALL_COMMAND))
        return status, check_abandoned(uninstalled, receipt)
    problems = check_either()
    return status, problems + [p for p in check_installed(run(INSTALL_COMMAND))
                               if p not in problems]


def sweep(family, sig, points, stride):
    settle()
    first_cut = None
    if family in ("install", "abandon"):
        calls, status = trace(INSTALL_COMMAND)
    elif family == "recovery":
        # The install cut in its last move (the rest, into the installation
        # path, on the rename of the manual), where the journal names files
        # that left the product folder; the retry's calls are swept.
        calls, status = trace(INSTALL_COMMAND)
        first_cut = [call for call in calls
                     if call[0].startswith("rename") and '"manual.txt"' in call[3]][0]
        reset()
        run(INSTALL_COMMAND, first_cut[:2])
        calls, status = trace(INSTALL_COMMAND)
    else:
        run(INSTALL_COMMAND)
        calls, status = trace(UNINSTALL_COMMAND)
    if status != 0:
        sys.exit("the uncut %s run failed with %d: %s" % (family, status, open(E2E + "/stderr").read()))
    chosen = points or choose_points(calls, stride)
    killed_status = 128 + signal.Signals["SIG" + sig].value
    failing, uncut, families = 0, 0, {}
    for index in chosen:
        call = calls[index - 1]
        status, problems = cut_and_retry(family, call, sig, first_cut)
        if status != killed_status:
            uncut += 1
            if sig == "KILL":
                problems.append(("not-cut", "exit %s" % status))
        if problems:
            failing += is_failing(problems)
            for word, _ in problems:
                families[word] = families.get(word, 0) + 1
            print("point %d (%s #%d): %s" % (index, call[0], call[1], "; ".join(
                word + (": " + details[:160] if details else "") for word, details in problems)))
    print("%s, SIG%s: %d of %d points fail (%d calls in all; %d runs not ended by the signal)%s" % (
        family, sig, failing, len(chosen), len(calls), uncut,
        "".join("; %s %d" % item for item in sorted(families.items()))))
    return failing


# Chosen points of the install for the signals: the trace line's kind, a
# text in it, which of the matching calls (-1: the last), and whether the
# point comes once every file is placed (the last move's last rename, the
# emptied product folder's removal, the hand-over, the receipt, the
# journal's removal): there the run must finish truthfully by itself.
SIGNAL_POINTS = [
    ("nks-presets", "renameat", '"preset-2.nksf"', 0, False),
    ("content-copy", "renameat", '"b.blob"', 0, False),
    ("content-link", "symlinkat", '"a.blob"', 0, False),
    ("vst3", "renameat", '"Info.plist"', 1, False),
    ("the-rest", "renameat", '"License.txt"', 0, False),
    ("last-rename", "renameat", '"Current"', -1, True),
    ("product-folder-removal", "unlinkat", '"Alpha"', -1, True),
    ("hand-over-first", "fchown", "", 0, True),
    ("hand-over", "fchown", "", -1, True),
    ("receipt", "renameat", "", -1, True),
    ("journal-removal", "unlinkat", ".journal", -1, True),
]


def find_point(calls, kind, text, which):
    matching = [call for call in calls if call[0] == kind and text in call[3]]
    return matching[which] if matching else None


def signals(names):
    """SIGTERM, SIGHUP and SIGINT at each of SIGNAL_POINTS: the run ends (or
    finishes) cleanly, and what holds after a kill at that point holds; at
    a point after every file is placed, the run finishes (exit 0) and tells
    the truth without a retry."""
    settle()
    calls, _ = trace(INSTALL_COMMAND)
    # The late points are looked for from the last move's last rename on.
    _, kind, text, which, _ = [point for point in SIGNAL_POINTS if point[0] == "last-rename"][0]
    last_rename = calls.index(find_point(calls, kind, text, which))
    failing, total = 0, 0
    for sig in names:
        for label, kind, text, which, late in SIGNAL_POINTS:
            call = find_point(calls[last_rename:] if late else calls, kind, text, which)
            if call is None:
                sys.exit("no call %s with %s in the trace" % (kind, text))
            total += 1
            reset()
            status = run(INSTALL_COMMAND, call[:2], sig)
            if late:
                problems = check_installed(status)
                if status != 0:
                    problems.append(("late-signal-ends-the-run", "exit %d" % status))
            elif status == 0:
                # It says everything is installed: that must be the truth.
                problems = check_installed(0)
            else:
                problems = check_either()
                problems += [p for p in check_installed(run(INSTALL_COMMAND)) if p not in problems]
            if problems:
                failing += is_failing(problems)
                print("SIG%s at %s (%s #%d), exit %d: %s" % (sig, label, call[0], call[1], status, "; ".join(
                    word + (": " + details[:160] if details else "") for word, details in problems)))
    print("signals: %d of %d points fail" % (failing, total))
    return failing


def closed_streams():
    """The install started with standard streams closed, uncut and cut at
    the rename of the license; then the same command with open streams:
    nothing is lost. A platform preference in the product makes the run
    write a line on standard error before its first change."""
    settle()
    calls, _ = trace(INSTALL_COMMAND)
    cut = find_point(calls, "renameat", '"License.txt"', 0)
    failing, total = 0, 0
    for closing in ["0<&-", "1>&-", "2>&-", "0<&- 1>&- 2>&-"]:
        for point in [None, cut]:
            total += 1
            reset()
            write_entries(PRODUCT, {"NKS_Resources/com.apple.dock.plist": ("file", "platform")})
            command = ["/bin/sh", "-c", "exec %s; exec \"$@\"" % closing, "sh"] + INSTALL_COMMAND
            status = run(command, point[:2] if point else None)
            problems = check_either()
            if status != 0 or point is not None:
                status = run(INSTALL_COMMAND)
            problems += [p for p in check_installed(status) if p not in problems]
            if problems:
                failing += is_failing(problems)
                print("%s, %s: %s" % (closing, "cut at the license" if point else "uncut", "; ".join(
                    word + (": " + details[:160] if details else "") for word, details in problems)))
    print("closed streams: %d of %d runs fail" % (failing, total))
    return failing


def main(arguments):
    if arguments[:1] == ["reset"]:
        reset()
        return 0
    if arguments[:1] == ["install"]:
        # install [KIND N [SIGNAL]]: cut before the N-th call of KIND.
        cut = (arguments[1], int(arguments[2])) if len(arguments) >= 3 else None
        status = run(INSTALL_COMMAND, cut, arguments[3] if len(arguments) > 3 else "KILL")
        print(status)
        return 0
    if arguments[:1] == ["point"]:
        # point KIND TEXT WHICH: "KIND N" of the chosen call of an uncut
        # install from a fresh state (the state is fresh again afterwards).
        settle()
        calls, _ = trace(INSTALL_COMMAND)
        call = find_point(calls, arguments[1], arguments[2], int(arguments[3]))
        reset()
        print("%s %d" % call[:2])
        return 0
    if arguments[:1] == ["check"]:
        problems = check_either() if arguments[1] == "either" else check_installed(0)
        for word, details in problems:
            print(word + (": " + details if details else ""))
        return outcome(is_failing(problems))
    if arguments[:1] == ["signals"]:
        return outcome(signals(arguments[1:] or ["TERM", "HUP", "INT"]))
    if arguments[:1] == ["closed-streams"]:
        return outcome(closed_streams())
    if arguments[:1] != ["sweep"] or len(arguments) < 2:
        sys.exit(__doc__)
    family, sig, points, stride = arguments[1], "KILL", [], 4
    rest = arguments[2:]
    while rest:
        option, value, rest = rest[0], rest[1], rest[2:]
        if option == "--signal":
            sig = value
        elif option == "--points":
            points = [int(point) for point in value.split(",")]
        elif option == "--stride":
            stride = int(value)
    return outcome(sweep(family, sig, points, stride))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
