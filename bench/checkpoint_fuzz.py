#!/usr/bin/env python3
"""Resumes checks from damaged and foreign checkpoint files and sorts out
what happens.

Runs the hidden test CheckpointFuzz.DISABLED_Target of a vorl_test built with
-DVORL_CHECKPOINT=ON (this script builds nothing). It saves checkpoint files
of the target's bodies at several points, then, case by case, changes one
(truncation, bytes changed, a number, a thread marker or a length changed
with or without the checksum made anew) or takes a file of another body or
of other settings, resumes the check from it and classifies the outcome:

  refused  the check stops with "invalid value for `VORL_CHECKPOINT_FILE`:
           FILE: <reason>"
  resumed  the check ends as the uninterrupted check does: the same verdict,
           and the executions before and after the resume add up to its
           count
  BAD      anything else: a signal, no result line, an internal bug message,
           a pass with another count, a failure the check does not have

  bench/checkpoint_fuzz.py [path/to/vorl_test] [--cases N] [--seed S]

Exit status 0 when no case is BAD, 1 otherwise (each BAD case is printed
with its file), 2 for bad usage or a baseline that does not hold.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

FILTER = "CheckpointFuzz.DISABLED_Target"
RESULT = re.compile(r"^checkpoint-fuzz: executions=(\d+) result=(.*)$", re.M | re.S)
CHECKSUM_AT = ',\n  "checksum": "'
INTERNAL = ("internal bug", "Reached unexpected exploration state", "attempt to", "overflow", "assertion failed")


def digest(text: bytes) -> int:
    h = 0xCBF29CE484222325
    for c in text:
        h ^= c
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def reseal(text: bytes) -> bytes:
    """The text with its checksum made anew (as after an edit by hand)."""
    at = text.rfind(CHECKSUM_AT.encode())
    if at < 0:
        return text
    lead = at + len(CHECKSUM_AT)
    return text[:lead] + b"%016x" % digest(text[:at]) + text[lead + 16:]


class Runner:
    def __init__(self, test, workdir):
        self.test = test
        self.workdir = workdir

    def run(self, body, env_extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VORL_")}
        env["VORL_TEST_FUZZ_BODY"] = body
        env["VORL_TRACE"] = "off"
        env.update(env_extra or {})
        p = subprocess.run(
            [self.test, "--gtest_also_run_disabled_tests", "--gtest_filter=" + FILTER, "--gtest_brief=1"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        out = p.stdout.decode("utf-8", "replace")
        m = RESULT.search(out)
        result = None
        count = None
        if m:
            count = int(m.group(1))
            # The result runs to the end of its line, or of the failure's
            # lines (a failure message may span several).
            result = m.group(2).split("\n[")[0].rstrip("\n")
        return p.returncode, count, result, out + p.stderr.decode("utf-8", "replace")


def main():
    ap = argparse.ArgumentParser(description="checkpoint fuzzing")
    ap.add_argument("test", nargs="?", default="build/vorl/src/vorl_test")
    ap.add_argument("--cases", type=int, default=int(os.environ.get("CASES", "1000")))
    ap.add_argument("--seed", type=int, default=int(os.environ.get("SEED", "1")))
    args = ap.parse_args()
    if not (os.path.isfile(args.test) and os.access(args.test, os.X_OK)):
        print(f"checkpoint_fuzz.py: no test executable at {args.test} (build the vorl_test target first)",
              file=sys.stderr)
        return 2
    if args.cases < 0:
        print("checkpoint_fuzz.py: --cases must be at least 0", file=sys.stderr)
        return 2
    rng = random.Random(args.seed)
    workdir = tempfile.mkdtemp(prefix="vorl_checkpoint_fuzz_")
    try:
        return fuzz(Runner(args.test, workdir), workdir, args.cases, rng)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# The settings variants files are made with: none, a preemption bound, a
# reduction with side records.
VARIANTS = {
    "plain": {},
    "bound": {"VORL_MAX_PREEMPTIONS": "2"},
    "source": {"VORL_REDUCTION": "source"},
}


def fuzz(runner, workdir, cases, rng):
    # The uninterrupted checks: count and verdict per body and settings.
    whole = {}
    for body in "abc":
        for name, settings in VARIANTS.items():
            code, count, result, out = runner.run(body, settings)
            if count is None or code < 0:
                print(f"checkpoint_fuzz.py: the uninterrupted check of body {body} ({name}) gave no result:\n{out}",
                      file=sys.stderr)
                return 2
            whole[body, name] = (count, result)
    print("uninterrupted: " + ", ".join(f"{b}/{n} {c} {'pass' if r == '<no panic>' else 'fail'}"
                                       for (b, n), (c, r) in sorted(whole.items())))

    # Saved files: per body and settings, stopped at a few points.
    saved = []
    file = os.path.join(workdir, "ck.json")
    for body in "abc":
        for name, settings in VARIANTS.items():
            total = whole[body, name][0]
            stops = [(1, 2), (3, 7), (7, 50), (16, max(17, total // 2)), (5, max(6, total - 20))]
            # A short run saves fewer files.
            for interval, stop in stops if cases >= 200 else stops[2:]:
                if stop >= total:
                    continue
                if os.path.exists(file):
                    os.remove(file)
                env = dict(settings, VORL_CHECKPOINT_FILE=file, VORL_CHECKPOINT_INTERVAL=str(interval),
                           VORL_MAX_PERMUTATIONS=str(stop))
                code, count, result, out = runner.run(body, env)
                if result != "<no panic>" or not os.path.exists(file):
                    continue  # stopped by its failure before the limit
                with open(file, "rb") as f:
                    saved.append((body, name, f.read(), count))
    if not saved:
        print("checkpoint_fuzz.py: no checkpoint was saved (is vorl_test built with -DVORL_CHECKPOINT=ON?)",
              file=sys.stderr)
        return 2
    print(f"saved files: {len(saved)}")

    kinds = ["truncate", "bytes", "number", "number-sealed", "marker", "marker-sealed", "length",
             "length-sealed", "other-body", "other-settings", "as-is"]
    tally = {}
    layers = {}
    bad = 0
    target = os.path.join(workdir, "case.json")
    for case in range(cases):
        kind = kinds[case % len(kinds)]
        body, name, text, before = rng.choice(saved)
        resumer, settings = body, VARIANTS[name]
        if kind == "other-body":
            resumer = rng.choice([b for b in "abc" if b != body])
        elif kind == "other-settings":
            settings = VARIANTS[rng.choice([n for n in VARIANTS if n != name])]
        elif kind != "as-is":
            # A change that changes nothing is drawn again.
            for _ in range(20):
                changed = mutate(kind, text, rng)
                if changed != text:
                    break
            text = changed
        with open(target, "wb") as f:
            f.write(text)
        code, count, result, out = runner.run(resumer, dict(settings, VORL_CHECKPOINT_FILE=target))
        verdict = classify(code, count, result, before, whole[resumer, settings_name(settings)], target)
        tally[kind, verdict.split(":")[0]] = tally.get((kind, verdict.split(":")[0]), 0) + 1
        if verdict.startswith("refused"):
            layers[verdict] = layers.get(verdict, 0) + 1
        if verdict.startswith("BAD"):
            bad += 1
            keep = os.path.join(tempfile.gettempdir(), f"vorl_checkpoint_fuzz_bad_{case}.json")
            with open(keep, "wb") as f:
                f.write(text)
            print(f"case {case} ({kind}, file of {body}/{name} resumed by {resumer}): {verdict}; file kept at {keep}\n"
                  f"{out[-2000:]}")
        if os.path.exists(target):
            os.remove(target)
        for leftover in (target + ".lock",):
            if os.path.exists(leftover):
                bad += 1
                print(f"case {case}: {leftover} left behind")
                os.remove(leftover)

    bad += two_processes(runner, workdir, whole["a", "plain"][0])
    for kind in kinds:
        row = {v: n for (k, v), n in tally.items() if k == kind}
        print(f"{kind:15} " + " ".join(f"{v} {row[v]}" for v in sorted(row)))
    totals = {}
    for (k, v), n in tally.items():
        totals[v] = totals.get(v, 0) + n
    print(f"cases: {cases}; " + ", ".join(f"{v} {n}" for v, n in sorted(totals.items())))
    print("refused by: " + ", ".join(f"{k.split(':')[1]} {n}" for k, n in sorted(layers.items())))
    return 1 if bad else 0


def two_processes(runner, workdir, total):
    """A second check on a file a running check uses is refused at once; the
    first goes on undisturbed. Returns the number of BAD outcomes (0 or 1)."""
    file = os.path.join(workdir, "shared.json")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VORL_")}
    env.update(VORL_TEST_FUZZ_BODY="a", VORL_TRACE="off", VORL_CHECKPOINT_FILE=file, VORL_CHECKPOINT_INTERVAL="1")
    first = subprocess.Popen(
        [runner.test, "--gtest_also_run_disabled_tests", "--gtest_filter=" + FILTER, "--gtest_brief=1"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(500):
        if os.path.exists(file + ".lock") or first.poll() is not None:
            break
        time.sleep(0.01)
    running = first.poll() is None
    code, count, result, out = runner.run("a", {"VORL_CHECKPOINT_FILE": file, "VORL_CHECKPOINT_INTERVAL": "1"})
    out1 = first.communicate()[0].decode("utf-8", "replace")
    m = RESULT.search(out1)
    first_ok = m is not None and int(m.group(1)) == total and m.group(2).startswith("<no panic>")
    in_use = result is not None and result.startswith(
        f"invalid value for `VORL_CHECKPOINT_FILE`: {file}: in use by another process")
    if not running:
        print("two processes: the first ended before the second started; not judged")
        return 0
    verdict = "refused" if in_use and first_ok else "BAD"
    print(f"two processes on one file: second {'refused (in use)' if in_use else repr(result)}, first "
          f"{'ran all ' + str(total) + ' executions' if first_ok else 'did not: ' + out1[-500:]}: {verdict}")
    return 0 if verdict == "refused" else 1


def settings_name(settings):
    for name, s in VARIANTS.items():
        if s == settings:
            return name
    raise ValueError(settings)


def classify(code, count, result, before, whole, file):
    if code < 0:
        return f"BAD: killed by signal {-code}"
    if result is None:
        return f"BAD: no result (exit status {code})"
    prefix = f"invalid value for `VORL_CHECKPOINT_FILE`: {file}: "
    if result.startswith(prefix):
        why = result[len(prefix):]
        for layer, starts in (("checksum", ("corrupted",)), ("syntax", ("not a checkpoint",)),
                              ("settings", ("made with other settings", "checkpoint version")),
                              ("replay", ("path entry", "the body")), ):
            if why.startswith(starts) and (layer != "replay" or "another test body" in why):
                return "refused:" + layer
        return "refused:fields"
    if any(s in result for s in INTERNAL):
        return f"BAD: internal failure: {result}"
    total, verdict = whole
    if result != verdict:
        return f"BAD: {'a pass' if result == '<no panic>' else 'the failure ' + repr(result)} where the check " \
               f"{'passes' if verdict == '<no panic>' else 'fails with ' + repr(verdict)}"
    if before + count != total:
        return f"BAD: {before} + {count} executions where the check runs {total}"
    return "resumed"


NUMBER = re.compile(rb"\d+")
MARKERS = re.compile(rb'"threads": \[([0-9, ]*)\]')
ENTRY = re.compile(rb'\n    (?:\{"(?:schedule|load|spurious)"[^\n]*|null|\{"sleep"[^\n]*)')


def mutate(kind, text, rng):
    sealed = kind.endswith("-sealed")
    base = kind.replace("-sealed", "")
    out = text
    if base == "as-is":
        return text
    if base == "truncate":
        return text[:rng.randrange(len(text))]
    if base == "bytes":
        out = bytearray(text)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(out))
            if rng.random() < 0.5:
                out[at] ^= 1 << rng.randrange(8)
            else:
                out[at] = rng.choice(b'0123456789abcdef",:[]{} \nnull')
        return bytes(out)
    if base == "number":
        found = list(NUMBER.finditer(text))
        m = rng.choice(found)
        old = int(m.group())
        new = rng.choice([0, 1, 2, 4, 5, 6, 7, 255, 256, 65535, 2**32, 2**64 - 1, 2**64, old + 1, max(old - 1, 0)])
        out = text[:m.start()] + str(new).encode() + text[m.end():]
    elif base == "marker":
        found = list(MARKERS.finditer(text))
        if not found:
            return text[:-1]
        m = rng.choice(found)
        markers = m.group(1).split(b", ")
        markers[rng.randrange(len(markers))] = str(rng.randrange(7)).encode()
        out = text[:m.start(1)] + b", ".join(markers) + text[m.end(1):]
    elif base == "length":
        entries = list(ENTRY.finditer(text))
        choice = rng.randrange(4)
        if entries and choice == 0:  # an entry (or record) removed
            m = rng.choice(entries)
            out = text[:m.start()] + text[m.end():]
            out = out.replace(b"[,", b"[").replace(b",,", b",").replace(b",\n  ]", b"\n  ]")
        elif entries and choice == 1:  # an entry repeated
            m = rng.choice(entries)
            out = text[:m.end()] + b"," + m.group() + text[m.end():]
        else:  # a list (candidates, markers, footprints) one longer or shorter
            lists = list(re.finditer(rb"\[([0-9, ]+)\]", text))
            if not lists:
                return text[:-2]
            m = rng.choice(lists)
            items = m.group(1).split(b", ")
            if choice == 2 and len(items) > 1:
                items.pop(rng.randrange(len(items)))
            else:
                items.insert(rng.randrange(len(items) + 1), str(rng.randrange(7)).encode())
            out = text[:m.start(1)] + b", ".join(items) + text[m.end(1):]
    return reseal(out) if sealed else out


if __name__ == "__main__":
    sys.exit(main())
