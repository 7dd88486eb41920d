#!/usr/bin/env python3
"""How long a --gallery page of many entries takes to show its first rows
in headless Chromium (tests/browser/webdriver.py), and to scroll.

    gallery_bench.py PELORIN MAKE_ARCHIVES [--entries N] [--rounds R]

Makes an archive of N small texts (100,000 unless given) with the test's
fixture maker, extracts it with --gallery (timed), then opens the page R
times (5 unless given) in a fresh tab and reads, from the page's own
clock, when its first rows stood (from the start of the navigation: the
file read, its JSON parsed, the rows drawn), and how long drawing the rows
of 20 places through the list takes. Prints the medians."""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "browser"))
import webdriver  # noqa: E402

FIRST_ROWS = "return performance.getEntriesByName('pelorin-first-rows')[0].startTime;"
# Twenty jumps through the list, each drawn before the next.
SCROLLING = """
const list = document.getElementById('list');
const start = performance.now();
return new Promise(done => {
  let k = 0;
  const step = () => {
    if (k === 20) return done(performance.now() - start);
    list.scrollTop = list.scrollHeight * (k++ / 20);
    requestAnimationFrame(() => requestAnimationFrame(step));
  };
  step();
});"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelorin")
    parser.add_argument("make_archives")
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    chromium, driver = webdriver.find_browser()
    if not chromium or not driver:
        print("no Chromium and chromedriver: nothing to measure")
        return 77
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
        first, scroll = [], []
        with webdriver.Browser(chromium, driver) as browser:
            for _ in range(args.rounds):
                browser.open("about:blank")
                browser.open(url)
                browser.wait_for("return document.body.dataset.ready === 'true';", 120)
                first.append(browser.run(FIRST_ROWS))
                scroll.append(browser.run(SCROLLING))
        print(f"{args.entries:,} entries, page {page.stat().st_size / 2**20:.1f} MiB")
        print(f"extraction with --gallery: {extract:.2f} s")
        print(f"first rows shown: {statistics.median(first):.0f} ms (median of {args.rounds}; "
              f"{min(first):.0f}-{max(first):.0f})")
        print(f"20 jumps through the list, each drawn: {statistics.median(scroll):.0f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
