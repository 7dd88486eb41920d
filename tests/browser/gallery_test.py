#!/usr/bin/env python3
"""The --gallery page in a real browser: headless Chromium, driven through
chromedriver (tests/browser/webdriver.py).

    gallery_test.py PELORIN MAKE_ARCHIVES SAMPLE [--screenshot PNG]

Extracts the sample, an archive of hostile names and one of 100,000
entries, each with --gallery, opens each page and checks what it shows.
Exits 77 (skipped) where no Chromium or chromedriver is installed."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import webdriver  # noqa: E402

SKIPPED = 77
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def url_of(path):
    return "file://" + urllib.parse.quote(str(Path(path).resolve()))


def gallery(pelorin, work, archive, *options):
    page = work / "gallery.html"
    run = subprocess.run([pelorin, "--gallery", str(page), "-o", "out", *options, str(archive)],
                         cwd=work, capture_output=True)
    return run, page


def console_errors(browser):
    return [m["message"] for m in browser.logs() if m.get("level") == "SEVERE"]


# Waits for the page's script to have drawn the list.
READY = "return document.body.dataset.ready === 'true';"
ROWS = "return [...document.querySelectorAll('.row.entry')].map(r => Number(r.dataset.index));"
# Every picture in view, once loaded: [complete, naturalWidth, src].
PICTURES = """
const imgs = [...document.querySelectorAll('.row img')];
if (!imgs.every(i => i.complete)) return null;
return imgs.map(i => [i.naturalWidth, i.getAttribute('src')]);"""
# Scrolls the list to arguments[0] and returns, once drawn, the rows in view.
SCROLL = """
const list = document.getElementById('list');
list.scrollTop = arguments[0];
return new Promise(done => requestAnimationFrame(() => requestAnimationFrame(() =>
  done([...document.querySelectorAll('.row.entry')].map(r => Number(r.dataset.index))))));"""
FILTER = """
const box = document.getElementById('filter');
box.value = arguments[0];
box.dispatchEvent(new Event('input'));
return [...document.querySelectorAll('.row.entry')].map(r => Number(r.dataset.index)).sort((a, b) => a - b);"""


def check_pictures(browser, what, count):
    pictures = browser.wait_for(PICTURES, 30)
    check(len(pictures) == count, f"{what}: {count} pictures in view (got {len(pictures)})")
    check(all(width > 0 for width, _ in pictures), f"{what}: every picture decodes {pictures}")


def sample_page(browser, pelorin, make_archives, sample, work, screenshot):
    archive = work / "sample.ykc"
    shutil.copy(sample, archive)
    run, page = gallery(pelorin, work, "sample.ykc")
    check(run.returncode == 0 and run.stderr == b"", f"sample: pelorin --gallery exits 0 quietly {run}")
    browser.open(url_of(page))
    browser.wait_for(READY)
    check(browser.run(ROWS) == [0, 1, 2, 3, 4, 5], "sample: a row for each of the 6 entries")
    check_pictures(browser, "sample", 3)
    pair = browser.run("return [...document.querySelectorAll('.row[data-index=\"5\"] img')]"
                       ".map(i => [i.getAttribute('src'), i.naturalWidth]);")
    check([src for src, _ in pair] == ["out/cg/title.png", "out/cg/title_m.bmp"] and all(w > 0 for _, w in pair),
          f"sample: the container shows both its images {pair}")
    preview = browser.run("return document.querySelector('.row[data-index=\"3\"] .preview').textContent;")
    check(preview == "Shift-JIS name\n", f"sample: a text's preview {preview!r}")
    link = browser.run("return document.querySelector('.row[data-index=\"3\"] a').getAttribute('href');")
    check(link == "out/%E8%A1%A8/%E3%82%BD%E3%83%95%E3%83%88.txt", f"sample: a percent-encoded link {link}")
    if screenshot:
        browser.screenshot(screenshot)
    check(browser.run(FILTER, "cg/**") == [5], "sample: filter cg/** shows the container alone")
    check(browser.run(FILTER, "**.txt") == [0, 2, 3], "sample: filter **.txt shows the three texts")
    check(browser.run(FILTER, "*.txt") == [0], "sample: filter *.txt stays in the top directory")
    check(browser.run(FILTER, "cg\\*.bmp") == [5], "sample: '\\' separates directories in a filter")
    check(browser.run(FILTER, "**/title*") == [5], "sample: '**/' crosses directories")
    check(browser.run(FILTER, "**/readme.txt") == [0], "sample: '**/' may stand for no directory")
    check(browser.run(FILTER, "nothing") == [], "sample: a filter that matches nothing hides every row")
    check(browser.run(FILTER, "") == [0, 1, 2, 3, 4, 5], "sample: an empty filter shows every row again")
    same_matcher(browser, make_archives)
    errors = console_errors(browser)
    check(errors == [], f"sample: no console errors {errors}")


def same_matcher(browser, make_archives):
    """The page's filter against -i's matcher, over seeded random patterns
    and paths (PELORIN_RANDOM_CASES of them, 2000 unless set)."""
    count = int(os.environ.get("PELORIN_RANDOM_CASES") or 2000)
    cases = json.loads(subprocess.run([make_archives, "--globs", "24", str(count)], check=True,
                                      capture_output=True).stdout)
    wrong = browser.run("return arguments[0].filter(([p, s, i, m]) => window.pelorinGlob(p, s, i) !== m).slice(0, 5);",
                        cases)
    check(wrong == [], f"sample: the filter matches as -i does, over {count} random cases {wrong}")


def hostile_page(browser, pelorin, make_archives, work):
    subprocess.run([make_archives, str(work), "10"], check=True)
    # The archive's own name turns the text after it around.
    archive = work / "hostile\u202egnp.ykc"
    (work / "hostile.ykc").rename(archive)
    # A file -k keeps: the writers pass its entry over after the walk.
    (work / "out").mkdir()
    (work / "out" / "evil.txt").write_bytes(b"mine")
    run, page = gallery(pelorin, work, archive.name, "-k")
    check(run.returncode == 1, f"hostile: the skipped entries give status 1 ({run.returncode}, {run.stderr!r})")
    browser.open(url_of(page))
    browser.wait_for(READY)
    check(browser.alert_text() is None, "hostile: no alert opened")
    check_pictures(browser, "hostile", 4)
    names = browser.run("return [...document.querySelectorAll('.row .name')].map(n => n.textContent);")
    # The rows below the window, scrolled into it.
    browser.run(SCROLL, 10 ** 9)
    names += browser.run("return [...document.querySelectorAll('.row .name')].map(n => n.textContent);")
    browser.run(SCROLL, 0)
    for name in ["<script>alert(1)</script>.png", "\"><img src=x onerror=alert(1)>", "javascript:alert(1).txt",
                 "evil.txt", "..\\up.txt"]:
        check(name in names, f"hostile: {name!r} shows as text")
    title = browser.run("return document.getElementById('title').textContent;")
    check(title == "hostile\\u202Egnp.ykc", f"hostile: the right-to-left override shows as its code {title!r}")
    preview = browser.run("return [...document.querySelectorAll('.preview')].map(p => p.textContent);")
    check("</script><script>alert(1)</script><!--\n" in preview, f"hostile: markup in a text is text {preview}")
    # (The preview is of the entry's bytes, though -k kept the old file.)
    check("\u65e5\u672c\u8a9e\n" in preview, f"hostile: a text decoded as Shift-JIS {preview}")
    # Nothing but the page's own elements: no element the names could make.
    scripts = browser.run("return document.querySelectorAll('script:not([type]), script[type=\"text/javascript\"]').length;")
    check(scripts == 1, f"hostile: the page's one script and no other ({scripts})")
    stray = browser.run("return document.querySelectorAll('img[src=\"x\"], [onerror], [onclick]').length;")
    check(stray == 0, "hostile: no element made from a name")
    LINKS = ("return [...document.querySelectorAll('a[href], img[src], audio[src]')]"
             ".map(a => a.getAttribute('href') || a.getAttribute('src'));")
    ANCHORS = "return [...document.querySelectorAll('a[href]')].map(a => a.getAttribute('href'));"
    links, anchors = browser.run(LINKS), browser.run(ANCHORS)
    browser.run(SCROLL, 10 ** 9)
    links, anchors = links + browser.run(LINKS), anchors + browser.run(ANCHORS)
    browser.run(SCROLL, 0)
    check(all(not l.startswith(("javascript", "/", "\\")) and ":" not in l and l.startswith("out/") for l in links),
          f"hostile: every link relative, inside out/ {links}")
    check("out/javascript%3Aalert%281%29.txt" in links, "hostile: javascript:alert(1).txt is a file's link")
    check("out/evil.txt" not in links, "hostile: no link to the file -k kept")
    check(anchors and all(a.rsplit(".", 1)[-1].lower() in ("png", "bmp", "txt", "wav") for a in anchors),
          f"hostile: only pictures, sounds and texts are linked to be opened {anchors}")
    check("out/picture.html" in links, "hostile: a picture named .html is shown, not linked to be opened")
    kept = browser.run("return [...document.querySelectorAll('.row[data-index=\"3\"] .problem')].map(p => p.textContent);")
    check(kept == ["Skipped entry 3 (evil.txt): kept the existing evil.txt"], f"hostile: why it was passed over {kept}")
    check(browser.run("return document.querySelectorAll('audio').length;") == 1, "hostile: the sound has a player")
    # A skipped entry has no file: the filter matches its name.
    check(browser.run(FILTER, "..\\up.*") == [7], "hostile: the filter finds the skipped entry by its name")
    skipped = browser.run("return document.querySelector('.row[data-index=\"7\"] .problem').textContent;")
    check(skipped == "Skipped entry 7 (..\\up.txt): name has a .. component", f"hostile: the skip's reason {skipped!r}")
    browser.run(FILTER, "")
    # A click shows the picture full size.
    browser.run("document.querySelector('.row[data-index=\"0\"] img').click();")
    full = browser.wait_for("const i = document.getElementById('viewer-image');"
                            "return !document.getElementById('viewer').hidden && i.complete && i.naturalWidth;")
    check(full == 20, f"hostile: a click shows the picture full size ({full})")
    check(browser.alert_text() is None, "hostile: still no alert")
    errors = console_errors(browser)
    check(errors == [], f"hostile: no console errors {errors}")


def many_page(browser, pelorin, make_archives, work, entries):
    subprocess.run([make_archives, str(work), str(entries)], check=True)
    run, page = gallery(pelorin, work, "many.ykc")
    check(run.returncode == 0, f"many: pelorin --gallery exits 0 ({run.stderr[:200]!r})")
    browser.open(url_of(page))
    browser.wait_for(READY, 120)
    rows = browser.run(ROWS)
    check(rows[:3] == [0, 1, 2], f"many: the first rows show ({rows[:3]})")
    check(len(rows) < 40, f"many: only the rows in view are in the document ({len(rows)})")
    rows = browser.run(SCROLL, 10 ** 9)
    check(entries - 1 in rows and len(rows) < 40, f"many: scrolled to the end, the last row shows ({max(rows)})")
    rows = browser.run(SCROLL, 112 * 500)
    check(rows[:2] == [500, 501], f"many: halfway, the rows of that place ({rows[:2]})")
    count = browser.run(FILTER, "d007/**")
    check(len(count) > 0 and all(i % 1000 == 7 for i in count), "many: a filter over many entries")
    errors = console_errors(browser)
    check(errors == [], f"many: no console errors {errors}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pelorin")
    parser.add_argument("make_archives")
    parser.add_argument("sample")
    parser.add_argument("--screenshot", help="where to save the sample's page as a PNG")
    parser.add_argument("--entries", type=int, default=100000)
    args = parser.parse_args()

    chromium, driver = webdriver.find_browser()
    if not chromium or not driver:
        print("skipped: no Chromium and chromedriver (set PELORIN_CHROMIUM and PELORIN_CHROMEDRIVER, or put them on PATH)")
        return SKIPPED

    root = Path(tempfile.mkdtemp(prefix="pelorin-gallery-"))
    try:
        with webdriver.Browser(chromium, driver) as browser:
            for name, test in [("sample", lambda w: sample_page(browser, args.pelorin, args.make_archives, args.sample, w,
                                                                args.screenshot)),
                               ("hostile", lambda w: hostile_page(browser, args.pelorin, args.make_archives, w)),
                               ("many", lambda w: many_page(browser, args.pelorin, args.make_archives, w, args.entries))]:
                work = root / name
                work.mkdir()
                test(work)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
