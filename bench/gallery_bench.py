#!/usr/bin/env python3
"""What a --gallery page costs: the run's memory, and the page's time in
headless Chromium (tests/browser/webdriver.py).

    gallery_bench.py PELORIN MAKE_ARCHIVES [--entries N] [--rounds R]
                     [--memory-entries M] [--no-browser] [--no-memory]

Memory: makes an archive of M small texts (1,000,000 unless given) with
the test's fixture maker and extracts it, beside the same runs without the
page: once into an empty directory and once more with -k over what the
first left (so that the writers pass over every file), each on all cores
and on one (taskset -c 0). Prints each run's wall time, peak RSS and RSS
per entry.

Browser: extracts an archive of N small texts (100,000 unless given) with
--gallery, then opens the page R times (5 unless given) in a fresh tab and
reads from the page's own clock when its first tiles stood (from the start
of the navigation: the file read, its JSON parsed, the grid drawn) and
when they were painted, and how long one keystroke in the search box
takes to handle and until the frame after its result. Prints the
medians."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "browser"))
import webdriver  # noqa: E402

FIRST_TILES = "return performance.getEntriesByName('pelorin-first-rows')[0].startTime;"
# When the largest thing the first screen shows (the tiles) was painted.
TILES_PAINTED = """
return new Promise(done => new PerformanceObserver((list) => {
  const entries = list.getEntries();
  done(entries[entries.length - 1].startTime);
}).observe({ type: 'largest-contentful-paint', buffered: true }));"""
# One keystroke: the box's text gets one more character, as typing does.
# The time the page takes to handle it (search, sort, draw the tiles), and
# the time until the frame after the one that shows the result (which
# counts the wait for frames, 16.7 ms apart).
KEYSTROKE = """
const box = document.getElementById('search');
box.value = '';
box.dispatchEvent(new Event('input'));
return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() => {
  box.value = arguments[0].slice(0, -1);
  box.dispatchEvent(new Event('input'));
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const start = performance.now();
    box.value = arguments[0];
    box.dispatchEvent(new InputEvent('input', { data: arguments[0].slice(-1), inputType: 'insertText' }));
    const handled = performance.now() - start;
    requestAnimationFrame(() => requestAnimationFrame(() =>
      done([handled, performance.now() - start, document.getElementById('shown').textContent])));
  }));
})));"""


def timed(command, cwd, one_core):
    """Runs `command`; its status, wall time and peak RSS in bytes."""
    if one_core:
        command = ["taskset", "-c", "0", *command]
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, time.monotonic() - start, usage.ru_maxrss * 1024


def memory(args):
    entries = args.memory_entries
    print(f"Memory: {entries:,} small texts in 1,000 directories")
    print("| run | cores | status | wall (s) | peak RSS (MiB) | RSS / entry (B) |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="pelorin-gallery-memory-") as work:
        subprocess.run([args.make_archives, work, str(entries)], check=True, stdout=subprocess.DEVNULL)
        archive = str(Path(work) / "many.ykc")
        runs = [("extraction", []), ("extraction --gallery", ["--gallery", "g.html"]),
                ("-k, every file kept", ["-k"]), ("-k --gallery, every file kept", ["-k", "--gallery", "g.html"])]
        for name, options in runs:
            for one_core in (False, True):
                if "-k" not in options:
                    shutil.rmtree(Path(work) / "out", ignore_errors=True)
                # (What the last run without -k wrote is what the -k runs find.)
                status, wall, rss = timed([args.pelorin, *options, "-o", "out", archive], work, one_core)
                print(f"| {name} | {'1' if one_core else 'all'} | {status} | {wall:.2f} | {rss / 2**20:.1f} | "
                      f"{rss / entries:.0f} |", flush=True)


def browser_times(args, chromium, driver):
    with tempfile.TemporaryDirectory(prefix="pelorin-gallery-bench-") as work:
        subprocess.run([args.make_archives, work, str(args.entries)], check=True)
        start = time.monotonic()
        run = subprocess.run([args.pelorin, "--gallery", "gallery.html", "-o", "out", "many.ykc"], cwd=work)
        extract = time.monotonic() - start
        if run.returncode != 0:
            print(f"pelorin exited {run.returncode}")
            return 1
        page = Path(work) / "gallery.html"
        url = "file://" + urllib.parse.quote(str(page))
        print(f"Browser: {args.entries:,} entries, page {page.stat().st_size / 2**20:.1f} MiB")
        print(f"extraction with --gallery: {extract:.2f} s")
        for cores, wrapper in [("all cores", ()), ("one core", ("taskset", "-c", "0"))]:
            first, paint, keystroke, words, glob = [], [], [], [], []
            with webdriver.Browser(chromium, driver, wrapper=wrapper) as browser:
                for _ in range(args.rounds):
                    browser.open("about:blank")
                    browser.open(url)
                    browser.wait_for("return document.body.dataset.ready === 'true';", 120)
                    first.append(browser.run(FIRST_TILES))
                    paint.append(browser.run(TILES_PAINTED))
                    keystroke.append(browser.run(KEYSTROKE, "00777"))
                    words.append(browser.run(KEYSTROKE, "d007 1"))
                    glob.append(browser.run(KEYSTROKE, "d00?/*7.txt"))
            print(f"{cores}: first tiles in the document: {statistics.median(first):.0f} ms, painted: "
                  f"{statistics.median(paint):.0f} ms (medians of {args.rounds}; {min(paint):.0f}-{max(paint):.0f})")
            for what, times in [("substring '00777'", keystroke), ("two words 'd007 1'", words),
                                ("pattern 'd00?/*7.txt'", glob)]:
                handled = [t[0] for t in times]
                drawn = [t[1] for t in times]
                print(f"{cores}: one keystroke, {what}: handled in {statistics.median(handled):.1f} ms "
                      f"({min(handled):.1f}-{max(handled):.1f}), the frame after its result by "
                      f"{statistics.median(drawn):.1f} ms ({times[0][2]})")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelorin")
    parser.add_argument("make_archives")
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--memory-entries", type=int, default=1000000)
    parser.add_argument("--no-browser", action="store_true")
    parser.add_argument("--no-memory", action="store_true")
    args = parser.parse_args()
    args.pelorin = str(Path(args.pelorin).resolve())
    args.make_archives = str(Path(args.make_archives).resolve())
    if not args.no_memory:
        memory(args)
    if args.no_browser:
        return 0
    chromium, driver = webdriver.find_browser()
    if not chromium or not driver:
        print("no Chromium and chromedriver: no page to time")
        return 77
    return browser_times(args, chromium, driver)


if __name__ == "__main__":
    sys.exit(main())
